#pragma once
// Who may write through a northbound channel: a read-only switch, the peer addresses admitted at
// accept and the tags a write may name. Kept as attributes of the channel's "ch" element (and of
// the remote monitor's settings); absent attributes mean "everyone, everything", as before they
// existed.
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_node;
}

namespace kestrel {

class AddressAllowList;

struct ChannelAccess {
    bool read_only = false;      // "ro": every write refused
    std::string allow;           // "allow": address allow-list (CIDR, blank/','/';'), empty = all
    std::string write_prefixes;  // "wpfx": ';'-separated tag name prefixes, empty = all tags

    bool operator==(const ChannelAccess&) const = default;
};

// Reads what is there; missing attributes keep their defaults.
void LoadChannelAccess(const pugi::xml_node& node, ChannelAccess& access);
// Writes only what differs from the defaults, so a file without them reads and writes back the
// same bytes.
void SaveChannelAccess(const ChannelAccess& access, pugi::xml_node& node);

// The settings check of the allow-list: empty when fine, else the first entry that is not an
// address range, for the dialog's message.
std::string CheckChannelAccess(const ChannelAccess& access);

// The allow-list a server of the channel `channel` applies; one that does not parse (a hand-made
// file) admits no one and says so in the log.
AddressAllowList AdmittedPeers(const ChannelAccess& access, const std::string& channel);

// Why a write is refused by the channel's access, or kNone.
enum class WriteRefusal { kNone, kReadOnly, kNotInWriteList };
// The one decision: `tag_name` is "device.group.tag".
WriteRefusal DecideWrite(const ChannelAccess& access, std::string_view tag_name);
// "channel is read-only" / "tag not in the channel's write list"; empty for kNone.
const char* WriteRefusalText(WriteRefusal refusal);

// True when `name` starts with one of `prefixes`, ASCII case-insensitively (names are compared
// that way everywhere).
bool NameHasPrefix(std::string_view name, const std::vector<std::string>& prefixes);

}  // namespace kestrel
