/*
 * Compares two VARIANTs for equality of type and value, walking arrays element by element through
 * the same function.
 */
#include "kestrel/opc/variant.h"

namespace kestrel {

bool VariantEquals(const VARIANT& a, const VARIANT& b) {
    // Different types never match, so an I2 holding 5 is not equal to an I4 holding 5.
    if (a.vt != b.vt) return false;
    if (a.IsArray()) {
        // Arrays must agree in lower bound and length before the elements are compared.
        if (a.lLbound != b.lLbound || a.parray.size() != b.parray.size()) return false;
        for (size_t i = 0; i < a.parray.size(); ++i) {
            if (!VariantEquals(a.parray[i], b.parray[i])) return false;
        }
        return true;
    }
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_I1:
        case VT_UI1:
            // I1 and UI1 both use one byte, so the unsigned member serves both.
            return a.bVal == b.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            // VT_BOOL compares the raw 16 bits, so VARIANT_TRUE (-1) and 1 differ.
            return a.iVal == b.iVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return a.lVal == b.lVal;
        case VT_R4:
            // A float compare, so a NaN never equals itself.
            return a.fltVal == b.fltVal;
        case VT_BSTR:
            // Compares the string contents, not storage.
            return a.bstrVal == b.bstrVal;
        default:
            return a.llVal == b.llVal;  // 64-bit kinds, VT_R8, VT_DATE, VT_CY
    }
}

}  // namespace kestrel
