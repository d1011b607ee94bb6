#pragma once
// The settings of an MQTT channel (kind 4) as the project list's "ch" element holds them, besides
// the fields every channel has (the broker port is the channel's "port").
#include <cstdint>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}

namespace kestrel {

constexpr int32_t kMqttDefaultPort = 1883;

struct MqttChannelSettings {
    std::string host = "127.0.0.1";
    std::string client_id;  // empty: made from the home's machine id and the channel name
    std::string user;
    std::string password;  // stored form (protected); plain only in a hand-written file
    bool tls = false;
    std::string ca_file;
    std::string cert_file;  // optional client certificate with its key
    std::string key_file;
    int32_t keep_alive_sec = 30;
    int32_t qos = 1;             // 0 or 1
    bool clean_session = false;  // a persistent session keeps the command subscription
    int32_t session_expiry_sec = 3600;
    std::string topic = "kestrel/{client}/{device}/{group}";
    int32_t publish_interval_ms = 200;
    int32_t max_message_bytes = 65536;
    int32_t buffer_mb = 256;  // the disk buffer's bound
    int32_t max_inflight = 64;
    bool writes = false;
    std::string write_prefixes;  // ';'-separated tag name prefixes that may be written
    bool events = true;
    bool sparkplug = false;
    std::string sparkplug_group = "kestrel";
};

// The attributes of `ch` ("host", "cid", "user", "pwd", ...); absent ones keep their defaults.
// A plain password is protected in memory when the machine key exists.
void LoadMqttSettings(const pugi::xml_node& ch, MqttChannelSettings& settings);
// The password goes out protected, or not at all when it cannot be.
void SaveMqttSettings(const MqttChannelSettings& settings, pugi::xml_node& ch);
// The prefixes of "write_prefixes", blanks trimmed, empty ones left out.
std::vector<std::string> SplitPrefixes(const std::string& text);

}  // namespace kestrel
