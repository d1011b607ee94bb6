/*
 * Converts between the untyped Scalar and typed VARIANTs. MakeScalar narrows an integer, real or
 * numeric text into one of the supported VARTYPEs. ReadScalar does the reverse. CoerceVariant
 * chains the two, and for arrays it does so element by element. Numbers become text with
 * std::to_chars and text becomes numbers with std::from_chars, so neither step depends on the
 * locale.
 */
#include "opcsim/sim_value.h"

#include <charconv>
#include <cmath>
#include <string>

#include "common/text_codec.h"

namespace opcsim {

using namespace kestrel;

namespace {

std::u16string NumberText(const Scalar& s) {
    char buf[64];
    // The output is plain ASCII, so each char widens directly into a char16_t. r.ptr marks the end
    // and no terminator is needed.
    const auto r = s.kind == Scalar::Integer ? std::to_chars(buf, buf + sizeof buf, s.integer)
                                             : std::to_chars(buf, buf + sizeof buf, s.real);
    return std::u16string(buf, r.ptr);
}

// A text read as a number: integers stay exact, everything else becomes a real.
bool ParseNumber(const std::u16string& text, Scalar* out) {
    const std::string s = Utf16ToUtf8(text);
    if (s.empty()) return false;
    int64_t i = 0;
    // Integers are tried first so "42" stays exact. "42.5" stops at the '.', fails the
    // whole-string check, and is then read as a real. from_chars rejects a leading '+' and
    // whitespace, so such text is no number.
    auto [ip, iec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (iec == std::errc() && ip == s.data() + s.size()) {
        *out = Scalar::Int(i);
        return true;
    }
    double d = 0;
    auto [dp, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec == std::errc() && dp == s.data() + s.size()) {
        *out = Scalar::Num(d);
        return true;
    }
    return false;
}

}  // namespace

HRESULT MakeScalar(VARTYPE type, const Scalar& value, VARIANT* out) {
    Scalar v = value;
    // Text output never fails: text is kept as it is and numbers are printed.
    if (type == VT_BSTR) {
        *out = VARIANT::Bstr(v.kind == Scalar::Text ? v.text : NumberText(v));
        return S_OK;
    }
    // After this line, v is numeric; text that does not parse as a number is refused.
    if (v.kind == Scalar::Text && !ParseNumber(v.text, &v)) return OPC_E_BADTYPE;
    const int64_t i =
        v.kind == Scalar::Integer ? v.integer : static_cast<int64_t>(std::trunc(v.real));
    const double d = v.kind == Scalar::Integer ? static_cast<double>(v.integer) : v.real;
    VARIANT r;
    r.vt = type;
    switch (type) {
        case VT_I1:
            r.cVal = static_cast<int8_t>(i);
            break;
        case VT_UI1:
            r.bVal = static_cast<uint8_t>(i);
            break;
        case VT_I2:
            r.iVal = static_cast<int16_t>(i);
            break;
        case VT_UI2:
            r.uiVal = static_cast<uint16_t>(i);
            break;
        case VT_I4:
        case VT_INT:
            r.lVal = static_cast<int32_t>(i);
            break;
        case VT_UI4:
        case VT_UINT:
            r.ulVal = static_cast<uint32_t>(i);
            break;
        case VT_I8:
            r.llVal = i;
            break;
        case VT_UI8:
            r.ullVal = static_cast<uint64_t>(i);
            break;
        case VT_R4:
            r.fltVal = static_cast<float>(d);
            break;
        case VT_R8:
        case VT_DATE:
            r.dblVal = d;
            break;
        case VT_BOOL:
            // Any nonzero value is true, 0.5 included.
            r.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            // *out is written only on success, so unsupported types leave it untouched.
            return OPC_E_BADTYPE;
    }
    *out = std::move(r);
    return S_OK;
}

bool ReadScalar(const VARIANT& v, Scalar* out) {
    switch (v.vt) {
        case VT_I1:
            *out = Scalar::Int(v.cVal);
            return true;
        case VT_UI1:
            *out = Scalar::Int(v.bVal);
            return true;
        case VT_I2:
            *out = Scalar::Int(v.iVal);
            return true;
        case VT_UI2:
            *out = Scalar::Int(v.uiVal);
            return true;
        case VT_I4:
        case VT_INT:
            *out = Scalar::Int(v.lVal);
            return true;
        case VT_UI4:
        case VT_UINT:
            *out = Scalar::Int(v.ulVal);
            return true;
        case VT_I8:
            *out = Scalar::Int(v.llVal);
            return true;
        case VT_UI8:
            *out = Scalar::Int(static_cast<int64_t>(v.ullVal));
            return true;
        case VT_BOOL:
            *out = Scalar::Int(v.boolVal ? -1 : 0);
            return true;
        case VT_R4:
            *out = Scalar::Num(v.fltVal);
            return true;
        case VT_R8:
        case VT_DATE:
            *out = Scalar::Num(v.dblVal);
            return true;
        case VT_BSTR:
            *out = Scalar::Str(v.bstrVal);
            return true;
        default:
            return false;
    }
}

HRESULT CoerceVariant(const VARIANT& in, VARTYPE to, VARIANT* out) {
    // An unchanged type is copied as it stands, arrays included.
    if (to == VT_EMPTY || to == in.vt) {
        *out = in;
        return S_OK;
    }
    const bool to_array = (to & VT_ARRAY) != 0;
    // Scalar and array never convert into each other.
    if (to_array != in.IsArray()) return OPC_E_BADTYPE;
    if (to_array) {
        const VARTYPE base = static_cast<VARTYPE>(to & ~VT_ARRAY);
        std::vector<VARIANT> elements(in.parray.size());
        for (size_t i = 0; i < in.parray.size(); ++i) {
            // The first element that fails aborts the whole conversion and leaves *out untouched.
            if (HRESULT hr = CoerceVariant(in.parray[i], base, &elements[i]); FAILED(hr)) return hr;
        }
        *out = VARIANT::Array(base, std::move(elements));
        // VARIANT::Array does not carry the source's lower bound, so it is copied across.
        out->lLbound = in.lLbound;
        return S_OK;
    }
    Scalar s;
    if (!ReadScalar(in, &s)) return OPC_E_BADTYPE;
    return MakeScalar(to, s, out);
}

}  // namespace opcsim
