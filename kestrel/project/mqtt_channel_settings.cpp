/*
 * Maps an MQTT channel's settings to and from the attributes of its "ch" element. Loading reads
 * only the attributes that are present, so each absent one keeps the value already in the struct.
 * It then passes the password through ProtectStoredSecret and folds qos to 0 or 1. Saving writes
 * every attribute, the password through a guard on a copy. SplitPrefixes turns the ';'-separated
 * write prefixes into a list.
 */
#include "kestrel/project/mqtt_channel_settings.h"

#include <pugixml.hpp>

#include "kestrel/project/stored_secret.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// All three readers share one rule: no attribute, no change to the field.
void ReadText(const pugi::xml_node& ch, const char* name, std::string& field) {
    if (ch.attribute(name)) field = XmlText(ch, name);
}
void ReadInt(const pugi::xml_node& ch, const char* name, int32_t& field) {
    if (ch.attribute(name)) field = XmlInt(ch, name);
}
void ReadBool(const pugi::xml_node& ch, const char* name, bool& field) {
    if (ch.attribute(name)) field = XmlInt(ch, name) != 0;
}

}  // namespace

void LoadMqttSettings(const pugi::xml_node& ch, MqttChannelSettings& s) {
    ReadText(ch, "host", s.host);
    ReadText(ch, "cid", s.client_id);
    ReadText(ch, "user", s.user);
    ReadText(ch, "pwd", s.password);
    ProtectStoredSecret(s.password, platform::KeyCreation::kNever);
    ReadBool(ch, "tls", s.tls);
    ReadText(ch, "ca", s.ca_file);
    ReadText(ch, "cert", s.cert_file);
    ReadText(ch, "key", s.key_file);
    ReadInt(ch, "ka", s.keep_alive_sec);
    ReadInt(ch, "qos", s.qos);
    // Only 0 and 1 are kept; any other value, such as 2 or -1, becomes 1.
    if (s.qos != 0) s.qos = 1;
    ReadBool(ch, "clean", s.clean_session);
    ReadInt(ch, "sexp", s.session_expiry_sec);
    ReadText(ch, "topic", s.topic);
    ReadInt(ch, "pubms", s.publish_interval_ms);
    ReadInt(ch, "maxmsg", s.max_message_bytes);
    ReadInt(ch, "bufmb", s.buffer_mb);
    ReadInt(ch, "infl", s.max_inflight);
    ReadBool(ch, "wr", s.writes);
    ReadText(ch, "wrpfx", s.write_prefixes);
    ReadBool(ch, "evt", s.events);
    ReadBool(ch, "spb", s.sparkplug);
    ReadText(ch, "spgrp", s.sparkplug_group);
}

void SaveMqttSettings(const MqttChannelSettings& s, pugi::xml_node& ch) {
    SetXmlText(ch, "host", s.host);
    SetXmlText(ch, "cid", s.client_id);
    SetXmlText(ch, "user", s.user);
    {
        std::string password = s.password;
        const CSecretForSave secret(password);
        SetXmlText(ch, "pwd", password);
    }
    SetXmlInt(ch, "tls", s.tls ? 1 : 0);
    SetXmlText(ch, "ca", s.ca_file);
    SetXmlText(ch, "cert", s.cert_file);
    SetXmlText(ch, "key", s.key_file);
    SetXmlInt(ch, "ka", s.keep_alive_sec);
    SetXmlInt(ch, "qos", s.qos);
    SetXmlInt(ch, "clean", s.clean_session ? 1 : 0);
    SetXmlInt(ch, "sexp", s.session_expiry_sec);
    SetXmlText(ch, "topic", s.topic);
    SetXmlInt(ch, "pubms", s.publish_interval_ms);
    SetXmlInt(ch, "maxmsg", s.max_message_bytes);
    SetXmlInt(ch, "bufmb", s.buffer_mb);
    SetXmlInt(ch, "infl", s.max_inflight);
    SetXmlInt(ch, "wr", s.writes ? 1 : 0);
    SetXmlText(ch, "wrpfx", s.write_prefixes);
    SetXmlInt(ch, "evt", s.events ? 1 : 0);
    SetXmlInt(ch, "spb", s.sparkplug ? 1 : 0);
    SetXmlText(ch, "spgrp", s.sparkplug_group);
}

std::vector<std::string> SplitPrefixes(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= visits the piece after the last ';' too. For "a; b;;" the pieces are "a", " b", ""
    // and "", giving {"a", "b"}; an empty text yields an empty list.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        const size_t first = part.find_first_not_of(" \t");
        if (first != std::string::npos) {
            const size_t last = part.find_last_not_of(" \t");
            out.push_back(part.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace kestrel
