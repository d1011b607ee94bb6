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

// Catalogue file for a "LanguageId" setting ("en", "zh_Hant", "ru"), relative to the home
// directory; empty for an unknown or empty id.
std::string CatalogueFileFor(const std::string& language_id);
// Loads the catalogue chosen by language_id from <home>/po; 0, -1 when the id is unknown or the
// file is missing or damaged (logged), 1 when no language is chosen.
int LoadLanguage(const std::string& home, const std::string& language_id);

}  // namespace kestrel
