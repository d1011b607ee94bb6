#include "kestrel/opc/link/value_convert.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/text_codec.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {

namespace {

// Truncation toward zero; out of range (or NaN) gives INT32_MIN as the processor's own
// conversion does, instead of undefined behaviour.
int32_t TruncateToInt32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// C atoi rules: leading blanks, optional sign, leading digits; saturates on overflow.
int32_t AtoiRules(const std::string& text) {
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t IntegerForm(const WriteValue& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueInt64:
            return static_cast<int32_t>(static_cast<uint32_t>(value.number.i64));
        case kValueFloat64:
            return TruncateToInt32(value.number.f64);
        case kValueText:
            return AtoiRules(value.text);
        default:
            return 0;
    }
}

double RealForm(const WriteValue& value) {
    switch (value.kind) {
        case kValueInt32:
            return value.number.i32;
        case kValueFloat64:
            return value.number.f64;
        case kValueText:
            return std::strtod(value.text.c_str(), nullptr);
        default:
            return 0.0;
    }
}

std::string TextForm(const WriteValue& value) {
    if (value.kind == kValueInt64) return {};
    return ValueText(value.kind, value.number, value.text);
}

std::string Printf(const char* format, auto... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// The text of one value of `type`; `in_array` selects the element forms of an array.
std::string ScalarText(VARTYPE type, const VARIANT& v, bool in_array) {
    switch (type) {
        case VT_I2:
        case VT_UI2:
            return Printf("%hd", v.iVal);
        case VT_I4:
            return Printf("%d", v.lVal);
        case VT_R4:
            return Printf("%g", static_cast<double>(v.fltVal));
        case VT_R8:
            return Printf("%g", v.dblVal);
        case VT_DECIMAL:
            return in_array ? std::string() : Printf("%g", v.dblVal);
        case VT_BSTR:
            return Utf16ToUtf8(v.bstrVal);
        case VT_BOOL:
            if (in_array) return v.boolVal != 0 ? "1" : "0";
            return v.boolVal != 0 ? "On" : "Off";
        case VT_UI1:
            return Printf("%hd", static_cast<short>(v.bVal));
        default:
            return in_array ? std::string() : "?";
    }
}

}  // namespace

uint8_t VariantToValue(const VARIANT& v, ValueNumber& number, std::string& text) {
    number.i64 = 0;
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            number.i32 = 0;
            return kValueInt32;
        case VT_I2:
            number.i32 = v.iVal;
            return kValueInt32;
        case VT_I4:
        case VT_ERROR:
            number.i32 = v.lVal;
            return kValueInt32;
        case VT_BOOL:
            number.i32 = v.boolVal != 0 ? 1 : 0;
            return kValueInt32;
        case VT_I1:
            number.i32 = v.cVal;
            return kValueInt32;
        case VT_UI1:
            number.i32 = v.bVal;
            return kValueInt32;
        case VT_UI2:
            number.i32 = v.uiVal;
            return kValueInt32;
        case VT_UI4:
            number.i32 = static_cast<int32_t>(v.ulVal);
            return kValueInt32;
        case VT_I8:
        case VT_UI8:
            number.i64 = v.llVal;
            return kValueInt64;
        case VT_R4:
            number.f64 = v.fltVal;
            return kValueFloat64;
        case VT_R8:
            number.f64 = v.dblVal;
            return kValueFloat64;
        case VT_BSTR:
            text = Utf16ToUtf8(v.bstrVal);
            return kValueText;
        default:
            // An array (a float array of a plant, say) shows its elements as "(n) a, b": an empty
            // text would hide values the server does send.
            if (v.vt & VT_ARRAY) {
                text = VariantText(v);
            } else {
                text.clear();
            }
            return kValueText;
    }
}

void ValueToVariant(const WriteValue& value, VARTYPE target, VARIANT& v) {
    if (target == VT_DATE) return;
    v = VARIANT();
    v.vt = target;
    switch (target) {
        case VT_I2:
        case VT_UI2:
            v.iVal = static_cast<int16_t>(IntegerForm(value));
            return;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            v.lVal = IntegerForm(value);
            return;
        case VT_I1:
        case VT_UI1:
            v.cVal = static_cast<int8_t>(IntegerForm(value));
            return;
        case VT_BOOL:
            v.boolVal = IntegerForm(value) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return;
        case VT_R4:
            v.fltVal = static_cast<float>(RealForm(value));
            return;
        case VT_R8:
            v.dblVal = RealForm(value);
            return;
        default:
            v.vt = VT_BSTR;
            v.bstrVal = Utf8ToUtf16(TextForm(value));
            return;
    }
}

std::string VariantText(const VARIANT& v) {
    if (!(v.vt & VT_ARRAY)) return ScalarText(v.vt, v, false);
    const VARTYPE base = v.vt & static_cast<VARTYPE>(~VT_ARRAY);
    std::string out = Printf("(%d) ", static_cast<int>(v.parray.size()));
    for (size_t i = 0; i < v.parray.size(); ++i) {
        if (i) out += ", ";
        out += ScalarText(base, v.parray[i], true);
    }
    return out;
}

int VariantTypeClass(VARTYPE type) {
    switch (type) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_ERROR:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
            return 2;
        case VT_R4:
        case VT_R8:
            return 1;
        default:
            return 5;
    }
}

}  // namespace kestrel
