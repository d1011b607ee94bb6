#pragma once
// The settings of one northbound channel as the project list holds them (a "ch" element inside
// "tx"). The edit project keeps these; the run channels are made from them.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/project/channel_access.h"
#include "kestrel/project/http_channel_settings.h"
#include "kestrel/project/mqtt_channel_settings.h"
#include "kestrel/project/opcua_channel_settings.h"

namespace pugi {
class xml_node;
}

namespace kestrel {

// Channel kinds, the "drv" attribute.
constexpr int32_t kChannelModbus = 1;
constexpr int32_t kChannelHttp = 2;
constexpr int32_t kChannelOpcUa = 3;
constexpr int32_t kChannelMqtt = 4;
// cflg bit 0: only enabled channels are bound and started.
constexpr int32_t kChannelEnabled = 0x1;

constexpr int32_t kModbusDefaultPort = 502;
constexpr int32_t kHttpDefaultPort = 8080;

struct ChannelSettings {
    int32_t kind = 0;
    std::string name;
    std::string description;
    int32_t cflg = 0;
    int32_t pflg = 0;
    int32_t port = 0;
    std::string bind_address;    // Modbus "bind": dotted IPv4, empty = all addresses
    std::string listen_address;  // HTTP "addr": empty = all addresses
    std::string url;             // HTTP push target
    HttpChannelSettings http;    // kind 2: TLS and tokens
    OpcUaChannelSettings opcua;  // OPC UA server: "addr" and "port" above, the rest here
    MqttChannelSettings mqtt;    // kind 4 only
    ChannelAccess access;        // every kind: who may write (MQTT: the address list not used)

    bool enabled() const { return (cflg & kChannelEnabled) != 0; }
};

bool IsChannelKind(int32_t kind);
// A new channel of a known kind with its defaults (port), no name.
ChannelSettings DefaultChannelSettings(int32_t kind);

// One ChannelSettings per "ch" child of `tx` of a known kind, in order; others are skipped.
std::vector<ChannelSettings> LoadChannelList(const pugi::xml_node& tx);
// One "ch" child per entry: "drv" first, then "name", "desc", "cflg", "pflg", then the kind's own
// attributes ("port", "bind" for Modbus; "addr", "port", "url" and SaveHttpSettings's for HTTP;
// "addr", "port" and SaveOpcUaSettings's for OPC UA; "port" and those of mqtt_channel_settings.h
// for MQTT), then the access attributes that are set (channel_access.h).
void SaveChannelList(const std::vector<ChannelSettings>& channels, pugi::xml_node& tx);

// The first entry of that kind, or null.
const ChannelSettings* FindChannelByKind(const std::vector<ChannelSettings>& channels,
                                         int32_t kind);
ChannelSettings* FindChannelByKind(std::vector<ChannelSettings>& channels, int32_t kind);

}  // namespace kestrel
