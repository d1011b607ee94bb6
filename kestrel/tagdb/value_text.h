#pragma once
// Text forms of values for views, point tables and logs. The kind names are the source texts;
// they are translated when displayed.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// The text form of a value: kind 1 "%d", kind 2 "%.4f", kind 3 the text, kind 6 "%lld", any
// other kind empty.
std::string ValueText(const Value& value);
// The same without allocating: numbers are formatted into `buf`, a text is viewed in place.
constexpr size_t kValueTextBuffer = 400;  // "%.4f" of the largest double needs 315 bytes
std::string_view ValueTextView(const Value& value, char (&buf)[kValueTextBuffer]);

// "整型", "实型", "字符串" for kinds 1, 2, 3; "Unknow" otherwise.
const char* ValueKindName(int kind);
// "模拟量", "数字量", "字符量" for point kinds 1, 2, 5; empty otherwise.
const char* PointKindName(int point_kind);

// Name of a requested data type (a variant type code): "Short", "Long", ..., "Native.%d" for a
// type without a name, with " Array" appended for array types (flag 0x2000).
std::string VariantTypeName(uint16_t type);

class IBaseTag;
// The information column of the point-table view and of exported point tables:
// "<access> vt:<type name> validate:<YES or empty>", then " Path:<access path>" when the tag has
// one. The access word is "W" for rights 2, "R/W" for 3 and "R" otherwise.
std::string TagInformationText(const IBaseTag& tag);

}  // namespace kestrel
