#pragma once
// Message catalogues: every text shown to a user passes through Translate(). Catalogues are GNU
// gettext ".mo" files; with none loaded every text is its source text.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrel {

// The program's one context name.
inline constexpr const char* kI18nContext = "Pennant";

struct Entry {
    std::string context;  // message context (msgctxt), may be empty
    std::string source;   // msgid
    std::string plural;   // msgid_plural, may be empty
    std::vector<std::string> translations;
};

class Catalogue {
  public:
    // Parses a compiled .mo image (either byte order). Returns 0, or -1 when the bytes are not
    // a well-formed catalogue (nothing is kept then).
    int Parse(std::string_view bytes);
    int LoadFile(const std::string& path);
    // Translation of text (no context), or null when the catalogue has none.
    const std::string* Find(std::string_view text, std::string_view context = {}) const;
    size_t Size() const { return entries_.size(); }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> by_key_;  // context "\x04" source, or source
};

class I18nUtils {
  public:
    static I18nUtils& Instance();
    void SetCatalogue(const std::string& context_name, Catalogue catalogue);
    void Clear();
    std::string Translate(const std::string& context_name, const std::string& text) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, Catalogue> catalogues_;
};

// Translate with the program's context name.
std::string Tr(const std::string& text);

// Marks a source text for the catalogue where it is written (a table, a helper's argument) and
// returns it unchanged; the text is translated with Tr() where it is shown.
constexpr const char* TrNoop(const char* text) {
    return text;
}

// The locale variables that choose the language of messages, as the C library reads them.
struct LocaleEnv {
    std::string lc_all;
    std::string lc_messages;
    std::string lang;
};
LocaleEnv LocaleFromEnvironment();
// The locale that decides: LC_ALL, then LC_MESSAGES, then LANG, the first one set and not empty.
const std::string& EffectiveLocale(const LocaleEnv& env);

// The "LanguageId" to use: the setting when it is set; otherwise by the locale, where a Chinese
// locale ("zh", "zh_CN.UTF-8", "zh_TW") and the C locale ("C", "C.UTF-8", "POSIX", none) keep
// the source texts (empty result) and any other language gets "en".
std::string ChooseLanguage(const std::string& language_setting, const LocaleEnv& env);

// Catalogue file for a "LanguageId" ("en", "zh_Hant", "ru"), relative to the home directory or
// the installed data folder; empty for an unknown or empty id.
std::string CatalogueFileFor(const std::string& language_id);
// Chooses the language (ChooseLanguage), then loads its catalogue from <home>/po, else from the
// data folder the program is installed with (<bindir>/../share/kestrel/po); logs the outcome.
// 0 loaded, 1 no language chosen (source texts), -1 the id is unknown or no readable catalogue
// was found (source texts).
int LoadLanguage(const std::string& home, const std::string& language_setting,
                 const LocaleEnv& env);

}  // namespace kestrel
