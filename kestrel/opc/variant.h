#pragma once
// The OPC layer's VARIANT: a VARTYPE code and its value, with one-dimensional arrays.
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

using VARTYPE = uint16_t;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
};

constexpr int16_t VARIANT_TRUE = -1;
constexpr int16_t VARIANT_FALSE = 0;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    union {
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        int64_t llVal;
        uint64_t ullVal;
        float fltVal;
        double dblVal;  // also VT_DATE and VT_DECIMAL read as float64
        int16_t boolVal;
        int32_t scode;
        int64_t cyVal;
    };
    std::u16string bstrVal;       // VT_BSTR (UTF-16 as on the OPC interfaces)
    std::vector<VARIANT> parray;  // elements when vt has VT_ARRAY; each element has the base type
    int32_t lLbound = 0;          // lower bound of the array's one dimension

    VARIANT() : llVal(0) {}

    static VARIANT I2(int16_t v) {
        VARIANT r;
        r.vt = VT_I2;
        r.iVal = v;
        return r;
    }
    static VARIANT I4(int32_t v) {
        VARIANT r;
        r.vt = VT_I4;
        r.lVal = v;
        return r;
    }
    static VARIANT R4(float v) {
        VARIANT r;
        r.vt = VT_R4;
        r.fltVal = v;
        return r;
    }
    static VARIANT R8(double v) {
        VARIANT r;
        r.vt = VT_R8;
        r.dblVal = v;
        return r;
    }
    static VARIANT Bool(bool v) {
        VARIANT r;
        r.vt = VT_BOOL;
        r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
        return r;
    }
    static VARIANT Bstr(std::u16string s) {
        VARIANT r;
        r.vt = VT_BSTR;
        r.bstrVal = std::move(s);
        return r;
    }
    static VARIANT I8(int64_t v) {
        VARIANT r;
        r.vt = VT_I8;
        r.llVal = v;
        return r;
    }
    // A one-dimensional array of `base` elements (each element carries vt == base).
    static VARIANT Array(VARTYPE base, std::vector<VARIANT> elements) {
        VARIANT r;
        r.vt = static_cast<VARTYPE>(VT_ARRAY | base);
        r.parray = std::move(elements);
        return r;
    }

    bool IsArray() const { return (vt & VT_ARRAY) != 0; }
    VARTYPE BaseType() const { return static_cast<VARTYPE>(vt & ~VT_ARRAY); }
};

// Same type and same value (arrays element by element); the unused bytes of the union are ignored.
bool VariantEquals(const VARIANT& a, const VARIANT& b);

}  // namespace kestrel
