#pragma once
// CAppSettings: the program's own settings file, "<home>/kestrel.xml".
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

constexpr const char* kAppSettingsFile = "kestrel.xml";

class CAppSettings {
  public:
    static constexpr int32_t kDefaultRmPort = 9210;

    // 0; -1 when the file does not exist; -2 when it is there but unreadable or damaged (logged).
    // The values stay as they were on failure.
    int Load(const std::string& home);
    // Writes the file and clears the changed flag. 0, or -1 when it cannot be written.
    int Save(const std::string& home);

    // GBK bytes -> values; "time" is ignored. 0, or a negative XmlParseResult.
    int Decode(std::string_view gbk);
    // Values -> GBK bytes with the write time in seconds since 1970.
    std::string Encode(int64_t now_sec) const;

    int32_t rm_port = kDefaultRmPort;
    // Message catalogue choice ("en", "zh_Hant", "ru"); empty: the source texts.
    std::string language_id;
    bool changed = false;  // set by the settings dialog when a value changed
};

}  // namespace kestrel
