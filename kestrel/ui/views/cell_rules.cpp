/*
 * Applies a text typed into one edit-view cell to its tag. Apply picks a handler by column:
 * renaming, flag setting, point kind, item ID, or a range-checked Modbus number. Each handler
 * reports whether the tag changed or why the text was refused. ApplyEditCell marks the group
 * changed only on kChanged, and CellEditMessage turns a refusal into the source text to show. The
 * run view's update counter is parsed separately.
 */
#include "kestrel/ui/views/cell_rules.h"

#include <cctype>
#include <cstdint>

#include "kestrel/core/i18n.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/name_rules.h"
#include "kestrel/tagdb/number_text.h"
#include "kestrel/tagdb/value_text.h"
#include "kestrel/ui/views/grid_columns.h"

namespace kestrel {

namespace {

constexpr int kPointKinds[] = {1, 2, 5};
constexpr long long kMaxModbusNumber = 65535;
constexpr long long kMaxModbusUnit = 255;

// Case-insensitive and exactly three letters, so "NO", an empty text or anything else clears the
// flag.
bool YesText(std::string_view text) {
    return text.size() == 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'Y' &&
           std::toupper(static_cast<unsigned char>(text[1])) == 'E' &&
           std::toupper(static_cast<unsigned char>(text[2])) == 'S';
}

// Accepts either the source name or the translated name of each kind; a text matching none falls
// back to kind 1 rather than being refused.
int PointKindOf(std::string_view text) {
    const std::string typed(text);
    for (int kind : kPointKinds) {
        const char* name = PointKindName(kind);
        if (NameEquals(typed, name) || NameEquals(typed, Tr(name))) return kind;
    }
    return 1;
}

// Returns kUnchanged when the bit already has the wanted state, so the device is not marked
// changed for nothing.
CellEdit SetFlag(IBaseTag& tag, int32_t flag, bool on) {
    const int32_t flags = on ? (tag.flags | flag) : (tag.flags & ~flag);
    if (flags == tag.flags) return CellEdit::kUnchanged;
    tag.flags = flags;
    return CellEdit::kChanged;
}

CellEdit SetNumber(uint16_t& field, std::string_view text, long long max, CellEdit refusal) {
    // The clamped leading integer: a long number is refused rather than wrapped.
    const long long value = LeadingInt64(text);
    // A negative value or one above `max`, such as "70000" in the address cell, returns `refusal`
    // and leaves the field as it was.
    if (value < 0 || value > max) return refusal;
    if (field == value) return CellEdit::kUnchanged;
    field = static_cast<uint16_t>(value);
    return CellEdit::kChanged;
}

CellEdit Rename(CRSGroup& group, IBaseTag& tag, std::string_view text) {
    const std::string name = TrimText(text);
    // The comparison is made after trimming, so adding only surrounding spaces counts as no
    // change.
    if (name == tag.name) return CellEdit::kUnchanged;
    if (!NameLengthOk(name) || !NameRuleOk(name)) return CellEdit::kIllegalName;
    CRSTag* other = group.FindTag(name);
    // A match on this same tag is not a duplicate.
    if (other != nullptr && other != &tag) return CellEdit::kDuplicateName;
    // The index follows the rename, so the next duplicate check sees the new name at once.
    auto old = group.name_index.find(AsciiLower(tag.name));
    // The old key is erased only if it points at this tag, so another tag's entry under the same
    // lowered key is kept.
    if (old != group.name_index.end() && old->second == &tag) group.name_index.erase(old);
    tag.name = name;
    group.name_index[AsciiLower(name)] = static_cast<CRSTag*>(&tag);
    return CellEdit::kChanged;
}

CellEdit Apply(CRSGroup& group, IBaseTag& tag, int column, std::string_view text) {
    switch (column) {
        case kEditName:
            return Rename(group, tag, text);
        case kEditActive:
            return SetFlag(tag, kTagActive, YesText(text));
        case kEditWritable:
            return SetFlag(tag, kTagWritable, YesText(text));
        case kEditKind: {
            const int kind = PointKindOf(text);
            if (kind == tag.point_kind) return CellEdit::kUnchanged;
            tag.point_kind = kind;
            return CellEdit::kChanged;
        }
        case kEditItemId:
            if (text == tag.item_id) return CellEdit::kUnchanged;
            tag.item_id = std::string(text);
            return CellEdit::kChanged;
        case kEditFunction:
            return SetNumber(tag.modbus.function, text, kMaxModbusNumber, CellEdit::kBadNumber);
        case kEditAddress:
            return SetNumber(tag.modbus.address, text, kMaxModbusNumber, CellEdit::kBadAddress);
        case kEditFormat:
            return SetNumber(tag.modbus.format, text, kMaxModbusNumber, CellEdit::kBadNumber);
        case kEditBitOffset:
            return SetNumber(tag.modbus.bit_offset, text, kMaxModbusNumber,
                             CellEdit::kBadBitOffset);
        case kEditUnit:
            return SetNumber(tag.modbus.unit, text, kMaxModbusUnit, CellEdit::kBadUnit);
        default:
            // The row number and the information are not typed; descriptions change in the
            // tag dialog or by a CSV import.
            return CellEdit::kUnchanged;
    }
}

}  // namespace

// Only name, address, bit offset and unit refusals carry a message; kBadNumber, used by the
// function and format columns, returns null like kUnchanged and kChanged do.
const char* CellEditMessage(CellEdit result) {
    switch (result) {
        case CellEdit::kIllegalName:
            return "名称中包含非法字符";
        case CellEdit::kDuplicateName:
            return "名字重复";
        case CellEdit::kBadAddress:
            return "地址必须是0到65535之间的数字";
        case CellEdit::kBadBitOffset:
            return "位偏移/长度必须是0到65535之间的数字";
        case CellEdit::kBadUnit:
            return "设备地址必须是0到255之间的数字";
        default:
            return nullptr;
    }
}

void MarkGroupChanged(CRSGroup& group) {
    group.MarkChanged();
}

CellEdit ApplyEditCell(CRSGroup& group, IBaseTag& tag, int column, std::string_view text) {
    const CellEdit result = Apply(group, tag, column, text);
    if (result == CellEdit::kChanged) MarkGroupChanged(group);
    return result;
}

void ToggleTagFlag(CRSGroup& group, IBaseTag& tag, int32_t flag) {
    // Flips the bit with XOR and always marks the device changed, unlike SetFlag, which marks it
    // only when the flags differ.
    tag.flags ^= flag;
    MarkGroupChanged(group);
}

// Leading and trailing whitespace is stripped first; StrictDecimal with the UINT32_MAX bound then
// decides, so the cast below keeps the whole value.
bool ParseUpdateCounter(std::string_view text, uint32_t& out) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    uint64_t value = 0;
    if (!StrictDecimal(text, UINT32_MAX, value)) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace kestrel
