#include "kestrel/tagdb/value_forms.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace kestrel {

namespace {

int64_t TruncateToInt64(double v) {
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
    return std::numeric_limits<int64_t>::min();
}

int32_t TruncateToInt32(double v) {
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return std::numeric_limits<int32_t>::min();
}

// C atoll rules (leading blanks, sign, digits), saturating instead of overflowing.
int64_t LeadingInteger(const std::string& text) {
    errno = 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

int32_t ValueAsInt32(const TagValue& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueInt64:
            return static_cast<int32_t>(static_cast<uint32_t>(value.number.i64));
        case kValueFloat64:
            return TruncateToInt32(value.number.f64);
        case kValueText: {
            const int64_t v = LeadingInteger(value.text);
            if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
            if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
            return static_cast<int32_t>(v);
        }
        default:
            return 0;
    }
}

double ValueAsDouble(const TagValue& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueInt64:
            return static_cast<double>(value.number.i64);
        case kValueFloat64:
            return value.number.f64;
        case kValueText:
            return std::strtod(value.text.c_str(), nullptr);
        default:
            return 0.0;
    }
}

int64_t ValueAsInt64(const TagValue& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueInt64:
            return value.number.i64;
        case kValueFloat64:
            return TruncateToInt64(value.number.f64);
        case kValueText:
            return LeadingInteger(value.text);
        default:
            return 0;
    }
}

}  // namespace kestrel
