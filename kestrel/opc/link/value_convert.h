#pragma once
// Conversions between OPC variants and the gateway's values.
#include <string>

#include "kestrel/opc/variant.h"
#include "kestrel/tagdb/tag_value.h"
#include "kestrel/tagdb/value_text.h"  // VariantTypeName

namespace kestrel {

// The value of a received variant (integers -> kind 1 or 6, reals -> 2, strings and everything
// else -> 3; an array as its VariantText, other types as empty text). The text is set (UTF-8) for
// kind 3 only; `out` is reused, not reallocated.
void VariantToValue(const VARIANT& variant, Value& out);

// Fills `variant` with `value` in the item's type `target`, through the value's write forms
// (value_forms.h). For VT_DATE the variant is left as the caller prepared it; a type without a
// conversion of its own (VT_I8, VT_UI8, arrays, ...) gets the text form as VT_BSTR.
void ValueToVariant(const Value& value, VARTYPE target, VARIANT& variant);

// Text of an event attribute: numbers, strings, On/Off, arrays as "(n) a, b"; else "?".
std::string VariantText(const VARIANT& variant);
// Point kind of a browsed item of this type: 2 integer, 1 real, 5 other.
int VariantTypeClass(VARTYPE type);

}  // namespace kestrel
