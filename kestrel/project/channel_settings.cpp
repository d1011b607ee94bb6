/*
 * Reads and writes the list of northbound channels as "ch" children of a "tx" node, and finds
 * channels by kind. Each channel starts from the defaults of its "drv" kind, then takes the common
 * attributes, the attributes its kind uses, and last the access attributes; saving writes them in
 * the same grouping. A "ch" of any other kind is dropped at load and so is gone after the next
 * save. The two FindChannelByKind overloads differ only in constness.
 */
#include "kestrel/project/channel_settings.h"

#include <pugixml.hpp>

#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// A URL pasted into the dialog often carries a stray line end or blank.
std::string TrimBlanks(const std::string& s) {
    constexpr const char* kBlanks = " \t\r\n";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    const size_t last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

}  // namespace

bool IsChannelKind(int32_t kind) {
    return kind == kChannelModbus || kind == kChannelHttp || kind == kChannelOpcUa ||
           kind == kChannelMqtt;
}

ChannelSettings DefaultChannelSettings(int32_t kind) {
    ChannelSettings s;
    s.kind = kind;
    // Only the four known kinds get a default port; any other kind keeps port 0.
    if (kind == kChannelModbus) s.port = kModbusDefaultPort;
    if (kind == kChannelHttp) s.port = kHttpDefaultPort;
    if (kind == kChannelOpcUa) s.port = kOpcUaDefaultPort;
    if (kind == kChannelMqtt) s.port = kMqttDefaultPort;
    return s;
}

std::vector<ChannelSettings> LoadChannelList(const pugi::xml_node& tx) {
    std::vector<ChannelSettings> out;
    for (pugi::xml_node ch = tx.child("ch"); ch; ch = ch.next_sibling("ch")) {
        const int32_t kind = XmlInt(ch, "drv");
        if (!IsChannelKind(kind)) continue;
        ChannelSettings s = DefaultChannelSettings(kind);
        s.name = XmlText(ch, "name");
        s.description = XmlText(ch, "desc");
        s.cflg = XmlInt(ch, "cflg");
        s.pflg = XmlInt(ch, "pflg");
        // This replaces the default port set by DefaultChannelSettings with whatever XmlInt
        // returns for "port".
        s.port = XmlInt(ch, "port");
        if (kind == kChannelModbus) {
            s.bind_address = XmlText(ch, "bind");
        } else if (kind == kChannelOpcUa) {
            s.listen_address = XmlText(ch, "addr");
            LoadOpcUaSettings(ch, s.opcua);
        } else if (kind == kChannelMqtt) {
            LoadMqttSettings(ch, s.mqtt);
        } else {
            s.listen_address = XmlText(ch, "addr");
            // Only the URL is trimmed; the other texts are kept as stored.
            s.url = TrimBlanks(XmlText(ch, "url"));
            LoadHttpSettings(ch, s.http);
        }
        // Access is read for every kind, after the kind's own attributes.
        LoadChannelAccess(ch, s.access);
        out.push_back(std::move(s));
    }
    return out;
}

void SaveChannelList(const std::vector<ChannelSettings>& channels, pugi::xml_node& tx) {
    for (const ChannelSettings& s : channels) {
        pugi::xml_node ch = tx.append_child("ch");
        SetXmlInt(ch, "drv", s.kind);
        SetXmlText(ch, "name", s.name);
        SetXmlText(ch, "desc", s.description);
        SetXmlInt(ch, "cflg", s.cflg);
        SetXmlInt(ch, "pflg", s.pflg);
        if (s.kind == kChannelModbus) {
            // Modbus saves no "addr" and MQTT neither "addr" nor "bind", so those fields are not
            // written for those kinds even when they are set.
            SetXmlInt(ch, "port", s.port);
            SetXmlText(ch, "bind", s.bind_address);
        } else if (s.kind == kChannelOpcUa) {
            SetXmlText(ch, "addr", s.listen_address);
            SetXmlInt(ch, "port", s.port);
            SaveOpcUaSettings(s.opcua, ch);
        } else if (s.kind == kChannelMqtt) {
            SetXmlInt(ch, "port", s.port);
            SaveMqttSettings(s.mqtt, ch);
        } else {
            SetXmlText(ch, "addr", s.listen_address);
            SetXmlInt(ch, "port", s.port);
            SetXmlText(ch, "url", s.url);
            SaveHttpSettings(s.http, ch);
        }
        // Only non-default access attributes are added, so a channel with no limits gets none.
        SaveChannelAccess(s.access, ch);
    }
}

const ChannelSettings* FindChannelByKind(const std::vector<ChannelSettings>& channels,
                                         int32_t kind) {
    // Returns the first match; the pointer stays valid only until the vector is resized or
    // reassigned.
    for (const ChannelSettings& s : channels)
        if (s.kind == kind) return &s;
    return nullptr;
}

// Non-const twin of the overload above, for callers that edit the found channel in place.
ChannelSettings* FindChannelByKind(std::vector<ChannelSettings>& channels, int32_t kind) {
    for (ChannelSettings& s : channels)
        if (s.kind == kind) return &s;
    return nullptr;
}

}  // namespace kestrel
