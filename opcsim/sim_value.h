#pragma once
// Values of the simulation: building VARIANTs of an item's type from numbers and texts, and the
// type coercion applied to writes and to the data types clients ask for.
#include <cstdint>
#include <string>

#include "kestrel/opc/hresult.h"
#include "kestrel/opc/variant.h"

namespace opcsim {

using kestrel::HRESULT;
using kestrel::VARIANT;
using kestrel::VARTYPE;

// One scalar before it is given a type.
struct Scalar {
    enum Kind { Integer, Real, Text } kind = Integer;
    int64_t integer = 0;
    double real = 0;
    std::u16string text;
    static Scalar Int(int64_t v) {
        Scalar s;
        s.kind = Integer;
        s.integer = v;
        return s;
    }
    static Scalar Num(double v) {
        Scalar s;
        s.kind = Real;
        s.real = v;
        return s;
    }
    static Scalar Str(std::u16string v) {
        Scalar s;
        s.kind = Text;
        s.text = std::move(v);
        return s;
    }
};

// A scalar VARIANT of `type`; OPC_E_BADTYPE when a text is no number or the type is unsupported.
HRESULT MakeScalar(VARTYPE type, const Scalar& value, VARIANT* out);
// The scalar a VARIANT holds; false for arrays and unsupported types.
bool ReadScalar(const VARIANT& v, Scalar* out);
// Converts `in` to `to` (VT_EMPTY = unchanged); arrays convert element by element.
HRESULT CoerceVariant(const VARIANT& in, VARTYPE to, VARIANT* out);

}  // namespace opcsim
