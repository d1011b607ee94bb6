/*
 * Maps the OPC UA server channel's settings to and from its "ch" element. Loading keeps the
 * current value for an absent attribute, takes a limit only when it is at least 1, and replaces
 * the user list with the "user" children. Saving writes every attribute, then one child per user.
 */
#include "kestrel/project/opcua_channel_settings.h"

#include <pugixml.hpp>

#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// A limit of 0 or less, such as msess="0", keeps the current value.
void SetLimit(const pugi::xml_node& ch, const char* name, int32_t& field) {
    if (!ch.attribute(name)) return;
    const int32_t value = XmlInt(ch, name);
    if (value >= 1) field = value;
}

}  // namespace

void LoadOpcUaSettings(const pugi::xml_node& ch, OpcUaChannelSettings& out) {
    out.endpoint_path = XmlText(ch, "path");
    // Only the three offer bits survive: 9 reads as 1, None alone.
    if (ch.attribute("sec")) out.security = XmlInt(ch, "sec") & 0x7;
    if (ch.attribute("anon")) out.anonymous = XmlInt(ch, "anon") != 0;
    out.trusted_folder = XmlText(ch, "trust");
    SetLimit(ch, "msess", out.max_sessions);
    SetLimit(ch, "msub", out.max_subscriptions_per_session);
    SetLimit(ch, "mmon", out.max_monitored_items);
    SetLimit(ch, "mpq", out.max_publish_queue);
    SetLimit(ch, "wtmo", out.write_timeout_ms);
    out.users.clear();
    for (pugi::xml_node user = ch.child("user"); user; user = user.next_sibling("user")) {
        UaUserEntry entry{XmlText(user, "name"), XmlText(user, "hash")};
        // A user without a name is dropped; one without a hash is kept.
        if (!entry.name.empty()) out.users.push_back(std::move(entry));
    }
}

void SaveOpcUaSettings(const OpcUaChannelSettings& s, pugi::xml_node& ch) {
    SetXmlText(ch, "path", s.endpoint_path);
    SetXmlInt(ch, "sec", s.security);
    SetXmlInt(ch, "anon", s.anonymous ? 1 : 0);
    SetXmlText(ch, "trust", s.trusted_folder);
    SetXmlInt(ch, "msess", s.max_sessions);
    SetXmlInt(ch, "msub", s.max_subscriptions_per_session);
    SetXmlInt(ch, "mmon", s.max_monitored_items);
    SetXmlInt(ch, "mpq", s.max_publish_queue);
    SetXmlInt(ch, "wtmo", s.write_timeout_ms);
    for (const UaUserEntry& entry : s.users) {
        pugi::xml_node user = ch.append_child("user");
        SetXmlText(user, "name", entry.name);
        SetXmlText(user, "hash", entry.password_hash);
    }
}

}  // namespace kestrel
