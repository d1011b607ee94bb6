/*
 * Moves a channel's access settings between XML attributes and ChannelAccess, and turns them into
 * the run-time checks. These are the peer allow-list a server applies at accept and the per-write
 * decision by the read-only switch and tag-name prefixes. Load and save touch only attributes that
 * are present or non-default, so a channel without limits round-trips without gaining attributes.
 * CheckChannelAccess and AdmittedPeers parse the same allow text: the first hands the bad entry to
 * the dialog, the second logs it and admits nobody.
 */
#include "kestrel/project/channel_access.h"

#include <pugixml.hpp>

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/net/address_allow_list.h"
#include "kestrel/project/mqtt_channel_settings.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

void LoadChannelAccess(const pugi::xml_node& node, ChannelAccess& access) {
    // Each attribute is tested for presence first, so an absent one leaves the caller's value as
    // it was instead of resetting it.
    if (node.attribute("ro")) access.read_only = XmlInt(node, "ro") != 0;
    if (node.attribute("allow")) access.allow = XmlText(node, "allow");
    if (node.attribute("wpfx")) access.write_prefixes = XmlText(node, "wpfx");
}

void SaveChannelAccess(const ChannelAccess& access, pugi::xml_node& node) {
    if (access.read_only) SetXmlInt(node, "ro", 1);
    if (!access.allow.empty()) SetXmlText(node, "allow", access.allow);
    if (!access.write_prefixes.empty()) SetXmlText(node, "wpfx", access.write_prefixes);
}

std::string CheckChannelAccess(const ChannelAccess& access) {
    AddressAllowList list;
    std::string bad;
    if (list.Parse(access.allow, &bad)) return {};
    return bad;
}

AddressAllowList AdmittedPeers(const ChannelAccess& access, const std::string& channel) {
    AddressAllowList list;
    std::string bad;
    // A list that fails to parse is never used in part: Nobody() closes the channel instead of
    // leaving it open.
    if (list.Parse(access.allow, &bad)) return list;
    Log(kLogError, "系统",
        FormatText("%s: address allow-list entry \"%s\" is not an address range; no client is "
                   "admitted",
                   channel.c_str(), bad.c_str()));
    return AddressAllowList::Nobody();
}

WriteRefusal DecideWrite(const ChannelAccess& access, std::string_view tag_name) {
    // Read-only is decided first, so a read-only channel refuses with kReadOnly even when the tag
    // matches a prefix.
    if (access.read_only) return WriteRefusal::kReadOnly;
    if (access.write_prefixes.empty()) return WriteRefusal::kNone;
    // Only blanks between the separators: the same as none.
    const std::vector<std::string> prefixes = SplitPrefixes(access.write_prefixes);
    // Example: with the prefixes {"boiler."}, "Boiler.t1" is allowed and "pump.t1" gets
    // kNotInWriteList.
    if (prefixes.empty() || NameHasPrefix(tag_name, prefixes)) return WriteRefusal::kNone;
    return WriteRefusal::kNotInWriteList;
}

const char* WriteRefusalText(WriteRefusal refusal) {
    switch (refusal) {
        case WriteRefusal::kReadOnly:
            return "channel is read-only";
        case WriteRefusal::kNotInWriteList:
            return "tag not in the channel's write list";
        case WriteRefusal::kNone:
            break;
    }
    return "";
}

bool NameHasPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
    // Only ASCII A-Z are lowered (by adding 32), so bytes of multi-byte text compare exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (const std::string& p : prefixes) {
        // A prefix longer than the name cannot match, and skipping it keeps name[i] in range; an
        // empty prefix matches every name.
        if (p.size() > name.size()) continue;
        bool match = true;
        for (size_t i = 0; i < p.size() && match; ++i) match = lower(p[i]) == lower(name[i]);
        if (match) return true;
    }
    return false;
}

}  // namespace kestrel
