/*
 * Converts a tagged Value into its integer, 64-bit, real, write and register forms by switching on
 * the kind. Reals that are out of range go through the two truncation helpers, so no form reaches
 * an undefined cast. RealForm is the shared base: WriteRealForm and the real and text branch of
 * RegisterForm reuse it. IntegerForm, Int64Form and RealForm hand texts to the leading-number
 * parsers.
 */
#include "kestrel/tagdb/value_forms.h"

#include <limits>

#include "kestrel/tagdb/number_text.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {

int32_t TruncateToInt32(double v) {
    // The bounds are exclusive, so every value that passes truncates into range: -2147483648.9
    // passes and gives -2147483648. 2147483648.0 falls through to INT32_MIN, and so does NaN,
    // which fails both comparisons.
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return std::numeric_limits<int32_t>::min();
}

int64_t TruncateToInt64(double v) {
    // -2^63 is exactly representable as a double, so the lower bound is inclusive; 2^63 is one
    // past the int64 maximum, so the upper bound is exclusive.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
    return std::numeric_limits<int64_t>::min();
}

int32_t IntegerForm(const Value& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueInt64:
            // The cast through uint32_t keeps only the low 32 bits: 0x100000005 gives 5, and
            // 0xFFFFFFFF gives -1.
            return static_cast<int32_t>(static_cast<uint32_t>(value.number.i64));
        case kValueFloat64:
            return TruncateToInt32(value.number.f64);
        case kValueText:
            return LeadingInt32(value.text);
        default:
            return 0;
    }
}

int64_t Int64Form(const Value& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueInt64:
            return value.number.i64;
        case kValueFloat64:
            return TruncateToInt64(value.number.f64);
        case kValueText:
            return LeadingInt64(value.text);
        default:
            return 0;
    }
}

double RealForm(const Value& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueInt64:
            return static_cast<double>(value.number.i64);
        case kValueFloat64:
            return value.number.f64;
        case kValueText:
            return LeadingReal(value.text);
        default:
            return 0.0;
    }
}

double WriteRealForm(const Value& value) {
    return value.kind == kValueInt64 ? 0.0 : RealForm(value);
}

std::string WriteTextForm(const Value& value) {
    return value.kind == kValueInt64 ? std::string() : ValueText(value);
}

int32_t RegisterNumber::AsInt32() const {
    if (!integral) return TruncateToInt32(d);
    // An exact integer beyond the int32 range also maps to INT32_MIN; for example, 3000000000
    // gives INT32_MIN and not a wrapped value.
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(i);
}

RegisterNumber RegisterForm(const Value& value) {
    RegisterNumber n;
    switch (value.kind) {
        case kValueInt32:
            n.i = value.number.i32;
            break;
        case kValueInt64:
            n.i = value.number.i64;
            break;
        case kValueFloat64:
        case kValueText:
            n.integral = false;
            n.d = RealForm(value);
            break;
        // A value without a kind leaves integral true and i at 0, so the register encodings send
        // an integer zero.
        default:
            break;
    }
    return n;
}

void ZeroValue(Value& value) {
    switch (value.kind) {
        case kValueInt32:
            value.number.i32 = 0;
            break;
        case kValueFloat64:
            value.number.f64 = 0.0;
            break;
        case kValueText:
            value.text.clear();
            break;
        case kValueInt64:
            value.number.i64 = 0;
            break;
        default:
            break;
    }
}

}  // namespace kestrel
