#pragma once
// Text forms of values for views, point tables and logs. The kind names are the source texts;
// they are translated when displayed.
#include <string>
#include <string_view>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// Kind 1 "%d", kind 2 "%.4f", kind 3 the text, kind 6 "%lld", any other kind empty.
std::string ValueText(uint8_t kind, ValueNumber number, std::string_view text);
inline std::string ValueText(const TagValue& value) {
    return ValueText(value.kind, value.number, value.text);
}

// "整型", "实型", "字符串" for kinds 1, 2, 3; "Unknow" otherwise.
const char* ValueKindName(int kind);
// "模拟量", "数字量", "字符量" for point kinds 1, 2, 5; empty otherwise.
const char* PointKindName(int point_kind);

}  // namespace kestrel
