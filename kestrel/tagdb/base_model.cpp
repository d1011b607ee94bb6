// Shared parts of both models: containers of the base classes, name helpers, default names.
#include "kestrel/tagdb/base_model.h"

#include <algorithm>
#include <charconv>

#include "kestrel/tagdb/default_name.h"

namespace kestrel {

void IBaseGroup::Clear() {
    tags.clear();
    attrs.clear();
}

// The returned pointer stays valid when later tags are appended, because the vector holds owners
// of separately allocated tags; it lasts until the tag is removed or the group is cleared.
IBaseTag* IBaseGroup::AddTag(std::unique_ptr<IBaseTag> tag) {
    tag->owner = this;
    tags.push_back(std::move(tag));
    return tags.back().get();
}

void IBaseDevice::Clear() {
    groups.clear();
    attrs.clear();
}

// As with AddTag, the owner is set before the move, and the returned group pointer survives later
// appends.
IBaseGroup* IBaseDevice::AddGroup(std::unique_ptr<IBaseGroup> group) {
    group->owner = this;
    groups.push_back(std::move(group));
    return groups.back().get();
}

// The owner pointer is not copied either, so the target keeps its own group.
void CopyTagSettings(IBaseTag& to, const IBaseTag& from) {
    to.description = from.description;
    to.point_kind = from.point_kind;
    to.item_id = from.item_id;
    to.requested_type = from.requested_type;
    to.access_rights = from.access_rights;
    to.access_path = from.access_path;
    to.modbus = from.modbus;
}

namespace {

// Only the ASCII letters A to Z are mapped, so the bytes of multi-byte UTF-8 text pass through
// unchanged and non-ASCII names compare byte for byte.
char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool NameEqualsView(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

}  // namespace

void AppendLower(std::string& out, std::string_view s) {
    for (char c : s) out.push_back(LowerChar(c));
}

// Example: ("Dev", "G1", "Temp") gives "db.dev.g1.temp".
std::string FullTagName(const std::string& device, const std::string& group,
                        const std::string& tag) {
    std::string out;
    out.reserve(6 + device.size() + group.size() + tag.size());
    out += "db.";
    AppendLower(out, device);
    out += '.';
    AppendLower(out, group);
    out += '.';
    AppendLower(out, tag);
    return out;
}

bool NameEquals(const std::string& a, const std::string& b) {
    return NameEqualsView(a, b);
}

std::string AsciiLower(std::string s) {
    for (char& c : s) c = LowerChar(c);
    return s;
}

// Example with prefix "Tag" and taken {"Tag1", "tag2", "Tag01", "Tagx"}: used gets 6 slots, "Tag1"
// marks 1, "tag2" marks 2 (case-insensitive), "Tag01" and "Tagx" are skipped, and the result is
// "Tag3".
std::string FirstFreeName(std::string_view prefix, const std::vector<std::string_view>& taken) {
    // The first free number is at most taken.size() + 1, so a bitmap of that size suffices.
    std::vector<bool> used(taken.size() + 2, false);
    for (std::string_view name : taken) {
        // A name no longer than the prefix is skipped, which keeps digits non-empty so digits[0]
        // can be read.
        if (name.size() <= prefix.size() || !NameEqualsView(name.substr(0, prefix.size()), prefix))
            continue;
        std::string_view digits = name.substr(prefix.size());
        if (digits[0] == '0') continue;  // "Tag01" is not "Tag1"
        size_t n = 0;
        // A value too large for size_t fails with an error code and is skipped, as is trailing
        // non-digit text.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        // Numbers past the bitmap cannot be the first free one: k names mark at most k of 1..k+1,
        // so the loop below stops inside the bitmap.
        if (n < used.size()) used[n] = true;
    }
    size_t n = 1;
    while (used[n]) ++n;
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

}  // namespace kestrel
