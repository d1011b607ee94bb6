#include "kestrel/tagdb/value_text.h"

#include <cinttypes>
#include <cstdio>

namespace kestrel {

std::string ValueText(uint8_t kind, ValueNumber number, std::string_view text) {
    char buf[400];  // "%.4f" of the largest double needs 315 bytes
    switch (kind) {
        case kValueInt32:
            std::snprintf(buf, sizeof buf, "%d", number.i32);
            break;
        case kValueFloat64:
            std::snprintf(buf, sizeof buf, "%.4f", number.f64);
            break;
        case kValueText:
            return std::string(text);
        case kValueInt64:
            std::snprintf(buf, sizeof buf, "%" PRId64, number.i64);
            break;
        default:
            return {};
    }
    return buf;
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

}  // namespace kestrel
