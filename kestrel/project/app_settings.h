#pragma once
// CAppSettings: the program's own settings file, "<home>/kestrel.xml".
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrel/project/channel_access.h"

namespace kestrel {

constexpr const char* kAppSettingsFile = "kestrel.xml";

// The update client's settings, element "update" of the settings file. The key, the
// initialisation vector and the disguise offsets must match the update server's.
struct UpdateSettings {
    static constexpr int32_t kDefaultPort = 20081;
    static constexpr int32_t kDefaultProbePort = 20080;
    static constexpr const char* kDefaultUser = "guest";
    static constexpr const char* kDefaultKey = "mq4471.fernbox.k";
    // Deployment values of our own (README, "Online update"): 32 hex digits, eight bytes.
    static constexpr const char* kDefaultIv = "4b3f9a1c7e52d8064fa1b7c93e6d2058";
    static constexpr const char* kDefaultDisguise = "23,151,7,88,200,61,132,19";

    std::string host;  // empty: the client sends nothing at all
    int32_t port = kDefaultPort;
    int32_t probe_port = kDefaultProbePort;
    std::string user = kDefaultUser;
    // Stored form (common/platform/secret_store.h); a plain value from a hand-written file is
    // protected in memory at load when it can be and in the file at the next save.
    std::string password;
    std::string key = kDefaultKey;  // 16 characters
    std::string iv = kDefaultIv;
    std::string disguise = kDefaultDisguise;
    bool in_file = false;  // the file had the element: it is written back even without a host
};

class CAppSettings {
  public:
    static constexpr int32_t kDefaultRmPort = 9210;

    // 0; -1 when the file does not exist; -2 when it is there but unreadable or damaged (logged).
    // The values stay as they were on failure. A plain update password is protected in memory
    // when the machine key exists.
    int Load(const std::string& home);
    // Protects the update password, writes the file and clears the changed flag. 0, or -1 when
    // it cannot be written.
    int Save(const std::string& home);

    // GBK bytes -> values; "time" is ignored. 0, or a negative XmlParseResult.
    int Decode(std::string_view gbk);
    // Values -> GBK bytes with the write time in seconds since 1970.
    std::string Encode(int64_t now_sec) const;

    int32_t rm_port = kDefaultRmPort;
    // The remote monitor server's access ("ro", "allow", "wpfx" on "rmservo") and the shared key
    // its clients log in with ("key", kept protected; empty: none).
    ChannelAccess rm_access;
    std::string rm_key;
    // Message catalogue choice ("en", "zh_Hant", "ru"); empty: the source texts.
    std::string language_id;
    UpdateSettings update;
    // The metrics' own port, served only while no HTTP channel listens: 0 (the element absent)
    // is off. The address to bind: empty for all.
    int32_t metrics_port = 0;
    std::string metrics_address;
    bool changed = false;  // set by the settings dialog when a value changed
};

}  // namespace kestrel
