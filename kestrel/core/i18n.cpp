/*
 * Loads a binary message catalogue and translates texts through it. Parse reads the file header
 * and its two tables of length and offset pairs. It keeps each entry's context, source, plural and
 * translations, and indexes entries by context and source joined with \x04; Find returns an
 * entry's first translation. LoadLanguage picks the language from the setting or the locale,
 * searches three folders for its file and installs the first one that parses into the shared
 * I18nUtils. The I18nUtils mutex guards every catalogue change and every lookup made through Tr.
 */
#include "kestrel/core/i18n.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/platform/paths.h"
#include "kestrel/core/log.h"

namespace kestrel {

namespace {

constexpr uint32_t kMoMagic = 0x950412de;
// The magic word as it reads when the file was written in the other byte order; Parse then swaps
// every word it reads.
constexpr uint32_t kMoMagicSwapped = 0xde120495;

uint32_t ReadU32(std::string_view b, size_t off, bool swap) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    // Callers must bound `off` against the buffer before these four bytes are read.
    return swap ? __builtin_bswap32(v) : v;
}

// Joins the two parts with \x04, the way the file stores a context, so lookups match file keys; an
// empty context gives the bare source.
std::string Key(std::string_view context, std::string_view source) {
    if (context.empty()) return std::string(source);
    std::string k(context);
    k.push_back('\x04');
    k.append(source);
    return k;
}

// Splits a NUL-separated list (plural forms).
std::vector<std::string> SplitNul(std::string_view s) {
    // Always yields at least one part: an empty input gives one empty string, and a trailing NUL
    // gives a trailing empty part.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t z = s.find('\0', start);
        if (z == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            break;
        }
        out.emplace_back(s.substr(start, z - start));
        start = z + 1;
    }
    return out;
}

}  // namespace

int Catalogue::Parse(std::string_view b) {
    // Cleared first, so a refused file leaves an empty catalogue rather than the old one.
    entries_.clear();
    by_key_.clear();
    // A buffer shorter than the header is refused before any word is read.
    if (b.size() < 28) return -1;
    uint32_t magic;
    std::memcpy(&magic, b.data(), 4);
    bool swap;
    if (magic == kMoMagic) {
        swap = false;
    } else if (magic == kMoMagicSwapped) {
        swap = true;
    } else {
        return -1;
    }
    // The words at offsets 8, 12 and 16 are the entry count and the offsets of the source and
    // translation tables.
    const uint64_t count = ReadU32(b, 8, swap);
    const uint64_t orig_off = ReadU32(b, 12, swap);
    const uint64_t trans_off = ReadU32(b, 16, swap);
    // Both tables hold 8 bytes per entry; a count the file cannot hold is refused before any
    // allocation.
    if (orig_off > b.size() || trans_off > b.size() || count > (b.size() - orig_off) / 8 ||
        count > (b.size() - trans_off) / 8) {
        return -1;
    }
    std::vector<Entry> entries;
    entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        // Each table entry is a length followed by an offset; 64-bit arithmetic keeps offset + i *
        // 8 from wrapping, and the count check above keeps it inside the file.
        const uint64_t olen = ReadU32(b, orig_off + i * 8, swap);
        const uint64_t opos = ReadU32(b, orig_off + i * 8 + 4, swap);
        const uint64_t tlen = ReadU32(b, trans_off + i * 8, swap);
        const uint64_t tpos = ReadU32(b, trans_off + i * 8 + 4, swap);
        // The offset is checked first, then the length against what remains, so a huge length
        // cannot overflow a sum.
        if (opos > b.size() || olen > b.size() - opos || tpos > b.size() ||
            tlen > b.size() - tpos) {
            return -1;
        }
        std::string_view orig = b.substr(opos, olen);
        Entry e;
        const size_t eot = orig.find('\x04');
        if (eot != std::string_view::npos) {
            e.context = std::string(orig.substr(0, eot));
            orig.remove_prefix(eot + 1);
        }
        std::vector<std::string> forms = SplitNul(orig);
        // forms always has at least one element, so the source is always set; a second
        // NUL-separated form is the plural.
        e.source = forms[0];
        if (forms.size() > 1) e.plural = forms[1];
        e.translations = SplitNul(b.substr(tpos, tlen));
        entries.push_back(std::move(e));
    }
    entries_ = std::move(entries);
    for (size_t i = 0; i < entries_.size(); ++i) {
        // The header entry (empty source) carries metadata, not a translation.
        if (entries_[i].source.empty() && entries_[i].context.empty()) continue;
        // emplace keeps the first entry of a repeated key.
        by_key_.emplace(Key(entries_[i].context, entries_[i].source), i);
    }
    return 0;
}

int Catalogue::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::ostringstream ss;
    ss << in.rdbuf();
    return Parse(ss.str());
}

const std::string* Catalogue::Find(std::string_view text, std::string_view context) const {
    auto it = by_key_.find(Key(context, text));
    if (it == by_key_.end()) return nullptr;
    const Entry& e = entries_[it->second];
    // An empty first translation counts as untranslated, so Translate falls back to the source
    // text.
    if (e.translations.empty() || e.translations[0].empty()) return nullptr;
    return &e.translations[0];
}

I18nUtils& I18nUtils::Instance() {
    static I18nUtils utils;
    return utils;
}

void I18nUtils::SetCatalogue(const std::string& context_name, Catalogue catalogue) {
    std::lock_guard<std::mutex> lock(mu_);
    catalogues_[context_name] = std::move(catalogue);
}

void I18nUtils::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    catalogues_.clear();
}

std::string I18nUtils::Translate(const std::string& context_name, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = catalogues_.find(context_name);
    // With no catalogue for the context, or no entry for the text, the text comes back unchanged.
    if (it == catalogues_.end()) return text;
    const std::string* t = it->second.Find(text);
    return t != nullptr ? *t : text;
}

std::string Tr(const std::string& text) {
    return I18nUtils::Instance().Translate(kI18nContext, text);
}

LocaleEnv LocaleFromEnvironment() {
    auto get = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
    };
    return LocaleEnv{get("LC_ALL"), get("LC_MESSAGES"), get("LANG")};
}

// Returns a reference into `env`, which must outlive its use. LC_ALL wins over LC_MESSAGES, which
// wins over LANG.
const std::string& EffectiveLocale(const LocaleEnv& env) {
    if (!env.lc_all.empty()) return env.lc_all;
    if (!env.lc_messages.empty()) return env.lc_messages;
    return env.lang;
}

std::string ChooseLanguage(const std::string& language_setting, const LocaleEnv& env) {
    if (!language_setting.empty()) return language_setting;
    const std::string& locale = EffectiveLocale(env);
    // language[_territory][.codeset][@modifier]
    const std::string_view language =
        std::string_view(locale).substr(0, locale.find_first_of("_.@"));
    // Example: "zh_CN.UTF-8" gives "zh" and "C.UTF-8" gives "C", so both stay in the source
    // language; "de_DE" gives "en", as does any other language.
    if (language.empty() || language == "C" || language == "POSIX" || language == "zh") return {};
    return "en";
}

std::string CatalogueFileFor(const std::string& language_id) {
    // Only these three ids have a file; any other, such as a LanguageId setting of "fr", yields an
    // empty name.
    if (language_id == "en" || language_id == "zh_Hant" || language_id == "ru") {
        return "po/Pennant_" + language_id + ".mo";
    }
    return std::string();
}

namespace {

constexpr const char* kI18nLogSource = "系统";

// The data folder of an installed program, found from the program file so that a relocated
// installation finds its own catalogues.
std::string InstalledDataDir() {
    const std::string dir = platform::ProgramBesideSelf(KESTREL_DATA_FROM_BINDIR);
    return dir.empty() ? dir : std::filesystem::path(dir).lexically_normal().string();
}

// The folder of the program file: a build tree keeps its catalogues beside the programs.
std::string ProgramDir() {
    const std::string self = platform::OwnExecutablePath();
    return self.empty() ? self : std::filesystem::path(self).parent_path().string();
}

}  // namespace

int LoadLanguage(const std::string& home, const std::string& language_setting,
                 const LocaleEnv& env) {
    const std::string language = ChooseLanguage(language_setting, env);
    const std::string& locale = EffectiveLocale(env);
    const std::string by = !language_setting.empty() ? std::string("LanguageId")
                           : locale.empty()          ? std::string("an unset locale")
                                                     : "the locale \"" + locale + "\"";
    if (language.empty()) {
        Log(kLogInfo, kI18nLogSource, "Texts stay in the source language, chosen by " + by + ".");
        // Returns 1 when there is nothing to load; below, 0 means a catalogue was installed and -1
        // that none was.
        return 1;
    }
    const std::string file = CatalogueFileFor(language);
    if (file.empty()) {
        Log(kLogWarning, kI18nLogSource,
            "Unknown LanguageId \"" + language + "\"; texts stay untranslated.");
        return -1;
    }
    std::string searched;
    // The home folder comes first, then the folder of the program, then the installed data folder.
    // The first file that parses wins, and a damaged one does not stop the search.
    for (const std::string& dir : {home, ProgramDir(), InstalledDataDir()}) {
        if (dir.empty()) continue;
        const std::string path = dir + "/" + file;
        // Every tried path, found or not, is listed in the final warning.
        searched += (searched.empty() ? "" : ", ") + path;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        Catalogue c;
        if (c.LoadFile(path) != 0) {
            Log(kLogWarning, kI18nLogSource, "Message catalogue " + path + " is damaged; skipped.");
            continue;
        }
        Log(kLogInfo, kI18nLogSource,
            "Language " + language + " (chosen by " + by + "): message catalogue " + path +
                " loaded with " + std::to_string(c.Size()) + " entries.");
        I18nUtils::Instance().SetCatalogue(kI18nContext, std::move(c));
        return 0;
    }
    Log(kLogWarning, kI18nLogSource,
        "No message catalogue for language " + language + " (chosen by " + by + "; looked for " +
            searched + "); texts stay untranslated.");
    return -1;
}

}  // namespace kestrel
