/*
 * Converts between OPC variants and the gateway's Value in both directions and renders variants as
 * text. VariantToValue maps a received variant onto an integer, 64-bit, real or text kind.
 * ValueToVariant builds the variant to write in the item's own type through the write forms of
 * value_forms.h. VariantText and its helper ScalarText format scalars and arrays, and
 * VariantTypeClass sorts browsed types into point kinds. The functions keep no state between
 * calls.
 */
#include "kestrel/opc/link/value_convert.h"

#include <cstdio>

#include "common/text_codec.h"
#include "kestrel/tagdb/value_forms.h"

namespace kestrel {

namespace {

// snprintf cuts output beyond 63 characters; the formats used here are short.
std::string Printf(const char* format, auto... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// The text of one value of `type`; `in_array` selects the element forms of an array.
std::string ScalarText(VARTYPE type, const VARIANT& v, bool in_array) {
    // VT_UI2 is printed from iVal as signed, so 40000 reads as -25536, while VT_UI1 is widened
    // before %hd, so 200 stays 200. Inside an array, a type without an element form gives empty
    // text, and the separators still count the element.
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

void VariantToValue(const VARIANT& v, Value& out) {
    // Zeroing all 8 bytes first means a 32-bit or float store leaves no stale high bits. The text
    // is touched only in the text cases, so a number result keeps whatever text was there.
    out.number.i64 = 0;
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            out.number.i32 = 0;
            out.kind = kValueInt32;
            return;
        case VT_I2:
            out.number.i32 = v.iVal;
            out.kind = kValueInt32;
            return;
        case VT_I4:
        case VT_ERROR:
            out.number.i32 = v.lVal;
            out.kind = kValueInt32;
            return;
        case VT_BOOL:
            out.number.i32 = v.boolVal != 0 ? 1 : 0;
            out.kind = kValueInt32;
            return;
        case VT_I1:
            out.number.i32 = v.cVal;
            out.kind = kValueInt32;
            return;
        case VT_UI1:
            out.number.i32 = v.bVal;
            out.kind = kValueInt32;
            return;
        case VT_UI2:
            out.number.i32 = v.uiVal;
            out.kind = kValueInt32;
            return;
        case VT_UI4:
            // Wraps above INT32_MAX: 0xFFFFFFFF becomes -1.
            out.number.i32 = static_cast<int32_t>(v.ulVal);
            out.kind = kValueInt32;
            return;
        case VT_I8:
        case VT_UI8:
            // UI8 is read through the signed llVal, so values above INT64_MAX come out negative.
            out.number.i64 = v.llVal;
            out.kind = kValueInt64;
            return;
        case VT_R4:
            out.number.f64 = v.fltVal;
            out.kind = kValueFloat64;
            return;
        case VT_R8:
            out.number.f64 = v.dblVal;
            out.kind = kValueFloat64;
            return;
        case VT_BSTR:
            out.text = Utf16ToUtf8(v.bstrVal);
            out.kind = kValueText;
            return;
        default:
            // An array (a float array of a plant, say) shows its elements as "(n) a, b": an empty
            // text would hide values the server does send.
            if (v.vt & VT_ARRAY) {
                out.text = VariantText(v);
            } else {
                out.text.clear();
            }
            out.kind = kValueText;
            return;
    }
}

void ValueToVariant(const Value& value, VARTYPE target, VARIANT& v) {
    // Returns before the reset, so a DATE item keeps the type and value the caller put in the
    // variant.
    if (target == VT_DATE) return;
    // The reset drops the previous contents, a BSTR included, before the new type is set.
    v = VARIANT();
    v.vt = target;
    switch (target) {
        case VT_I2:
        case VT_UI2:
            // Keeps the low 16 bits: 70000 becomes 4464. UI2 shares the member, so -1 reads back
            // as 65535.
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
            // Keeps the low 8 bits: 300 becomes 44, and 255 reads as -1 through cVal.
            v.cVal = static_cast<int8_t>(IntegerForm(value));
            return;
        case VT_BOOL:
            v.boolVal = IntegerForm(value) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return;
        case VT_R4:
            v.fltVal = static_cast<float>(WriteRealForm(value));
            return;
        case VT_R8:
            v.dblVal = WriteRealForm(value);
            return;
        default:
            // Covers I8, UI8, arrays and every other type: vt is overwritten, so the server
            // receives text instead.
            v.vt = VT_BSTR;
            v.bstrVal = Utf8ToUtf16(WriteTextForm(value));
            return;
    }
}

std::string VariantText(const VARIANT& v) {
    if (!(v.vt & VT_ARRAY)) return ScalarText(v.vt, v, false);
    // Strips the array bit to get the element type. lLbound is not used; only the element count is
    // shown.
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
