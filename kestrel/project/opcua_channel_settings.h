#pragma once
// The OPC UA server channel's own settings (kind 3), kept as attributes and "user" children of
// its "ch" element. Passwords are never stored: a user holds a salted PBKDF2-HMAC-SHA256 hash.
#include <cstdint>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}

namespace kestrel {

constexpr int32_t kOpcUaDefaultPort = 4840;

// Security offered, the "sec" attribute's bits. None only when the operator allows it.
constexpr int32_t kUaOfferNone = 0x1;
constexpr int32_t kUaOfferSign = 0x2;            // Basic256Sha256, Sign
constexpr int32_t kUaOfferSignAndEncrypt = 0x4;  // Basic256Sha256, SignAndEncrypt
constexpr int32_t kUaOfferDefault = kUaOfferSign | kUaOfferSignAndEncrypt;

struct UaUserEntry {
    std::string name;
    std::string password_hash;  // HashSecret's form (secret_hash.h)

    bool operator==(const UaUserEntry&) const = default;
};

struct OpcUaChannelSettings {
    // The limits bound what one client can make the server keep.
    static constexpr int32_t kDefaultMaxSessions = 50;
    static constexpr int32_t kDefaultMaxSubscriptionsPerSession = 10;
    static constexpr int32_t kDefaultMaxMonitoredItems = 100000;  // per subscription
    static constexpr int32_t kDefaultMaxPublishQueue = 100;       // notifications per subscription
    static constexpr int32_t kDefaultWriteTimeoutMs = 5000;

    std::string endpoint_path;  // "/kestrel" gives opc.tcp://host:port/kestrel; empty = none
    int32_t security = kUaOfferDefault;
    bool anonymous = false;
    std::vector<UaUserEntry> users;
    std::string trusted_folder;  // trusted client certificates; empty = the home's PKI folder
    int32_t max_sessions = kDefaultMaxSessions;
    int32_t max_subscriptions_per_session = kDefaultMaxSubscriptionsPerSession;
    int32_t max_monitored_items = kDefaultMaxMonitoredItems;
    int32_t max_publish_queue = kDefaultMaxPublishQueue;
    int32_t write_timeout_ms = kDefaultWriteTimeoutMs;

    bool operator==(const OpcUaChannelSettings&) const = default;
};

// Reads the kind's attributes and "user" children of `ch`; what is missing keeps its default and
// limits below 1 take the default.
void LoadOpcUaSettings(const pugi::xml_node& ch, OpcUaChannelSettings& out);
// Writes them after the common attributes: "path", "sec", "anon", "trust", "msess", "msub",
// "mmon", "mpq", "wtmo", then one <user name hash/> per user.
void SaveOpcUaSettings(const OpcUaChannelSettings& settings, pugi::xml_node& ch);

}  // namespace kestrel
