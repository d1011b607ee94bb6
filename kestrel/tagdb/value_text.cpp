/*
 * Formats values and tag metadata as text. ValueTextView writes numbers into the caller's buffer
 * or views a text in place, and ValueText copies that view into a string. The name functions map
 * kind and type codes to fixed labels. TagInformationText builds the point-table information
 * column from the tag's access rights, its requested type and its access path.
 */
#include "kestrel/tagdb/value_text.h"

#include <cinttypes>
#include <cstdio>

#include "common/format.h"
#include "kestrel/tagdb/base_model.h"

namespace kestrel {

std::string_view ValueTextView(const Value& value, char (&buf)[kValueTextBuffer]) {
    int n = 0;
    switch (value.kind) {
        case kValueInt32:
            n = std::snprintf(buf, sizeof buf, "%d", value.number.i32);
            break;
        case kValueFloat64:
            n = std::snprintf(buf, sizeof buf, "%.4f", value.number.f64);
            break;
        case kValueText:
            // The view points into value.text, so it stays valid only while the value lives and
            // its text is unchanged.
            return value.text;
        case kValueInt64:
            n = std::snprintf(buf, sizeof buf, "%" PRId64, value.number.i64);
            break;
        default:
            return {};
    }
    // snprintf returns the length it would have written. A longer result is therefore clamped to
    // the bytes actually in buf, which leaves out the terminator.
    if (n < 0) return {};
    return std::string_view(
        buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string ValueText(const Value& value) {
    char buf[kValueTextBuffer];
    return std::string(ValueTextView(value, buf));
}

const char* ValueKindName(int kind) {
    switch (kind) {
        case kValueInt32:
            return "整型";
        case kValueFloat64:
            return "实型";
        case kValueText:
            return "字符串";
        default:
            return "Unknow";
    }
}

const char* PointKindName(int point_kind) {
    switch (point_kind) {
        case 1:
            return "模拟量";
        case 2:
            return "数字量";
        case 5:
            return "字符量";
        default:
            return "";
    }
}

std::string VariantTypeName(uint16_t type) {
    constexpr uint16_t kArrayFlag = 0x2000;
    struct Named {
        uint16_t type;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {2, "Short"},  {3, "Long"},     {4, "Float"}, {5, "Double"}, {14, "Double"}, {7, "Date"},
        {8, "String"}, {11, "Boolean"}, {16, "Char"}, {17, "Byte"},  {18, "Word"},   {19, "DWord"},
    };
    // The array flag is stripped before the lookup: 0x2002 looks up 2, gives "Short", and then
    // gains " Array".
    const uint16_t base = type & static_cast<uint16_t>(~kArrayFlag);
    std::string name;
    for (const Named& n : kNames) {
        // The loop has no break, so the last matching entry wins; codes 5 and 14 both give
        // "Double".
        if (n.type == base) name = n.name;
    }
    if (name.empty()) name = FormatText("Native.%d", static_cast<int>(base));
    if (type & kArrayFlag) name += " Array";
    return name;
}

std::string TagInformationText(const IBaseTag& tag) {
    const char* access = tag.access_rights == 2 ? "W" : tag.access_rights == 3 ? "R/W" : "R";
    // Without the validated flag this field stays empty rather than showing a negative word.
    const char* validated = (tag.flags & kTagValidated) ? "YES" : "";
    const std::string type = VariantTypeName(tag.requested_type);
    if (tag.access_path.empty()) {
        return FormatText("%s vt:%s validate:%s", access, type.c_str(), validated);
    }
    return FormatText("%s vt:%s validate:%s Path:%s", access, type.c_str(), validated,
                      tag.access_path.c_str());
}

}  // namespace kestrel
