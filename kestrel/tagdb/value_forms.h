#pragma once
// The forms of a value: what a reader or a writer takes from a value of any kind. This is the
// one place that says what each kind gives; the OPC variants, the Modbus registers and the
// remote monitor records call these forms instead of looking at the kind themselves. Every form
// is defined for every input: an out-of-range real gives the processor's "integer indefinite"
// pattern instead of undefined behaviour.
#include <cstdint>
#include <string>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// Truncation toward zero; out of range or NaN gives INT32_MIN / INT64_MIN (0x8000...), as the
// processor's own conversion does.
int32_t TruncateToInt32(double v);
int64_t TruncateToInt64(double v);

// Integer form: kinds 1 and 6 the low 32 bits, kind 2 truncated toward zero, kind 3 the clamped
// leading integer of the text, anything else 0. Writes to integer items, remote monitor int32
// records, the bit of a Modbus coil.
int32_t IntegerForm(const Value& value);
// 64-bit integer form: kind 1 widened, kind 6 the integer, kind 2 truncated toward zero, kind 3
// the clamped leading integer of the text, anything else 0. Remote monitor int64 records.
int64_t Int64Form(const Value& value);
// Real form: kinds 1 and 6 the integer, kind 2 the real, kind 3 the leading real of the text,
// anything else 0. Remote monitor real records.
double RealForm(const Value& value);

// The forms of a value written to an OPC item. As RealForm and the text form (ValueText),
// except that an int64 value has neither: it writes 0 to a real item and an empty text to any
// other, as writes always have.
double WriteRealForm(const Value& value);
std::string WriteTextForm(const Value& value);

// Modbus reading: a value as the numeric register encodings send it. Integers stay exact (an
// int64 keeps all its bits), reals and texts (by their leading real) are reals.
struct RegisterNumber {
    bool integral = true;
    int64_t i = 0;
    double d = 0.0;

    // 16- and 32-bit signed encodings: an integer beyond the int32 range, like a real beyond
    // it, gives INT32_MIN.
    int32_t AsInt32() const;
    // Unsigned 32-bit encodings take the low bits of this.
    int64_t AsInt64() const { return integral ? i : TruncateToInt64(d); }
    double AsDouble() const { return integral ? static_cast<double>(i) : d; }
};
RegisterNumber RegisterForm(const Value& value);

// The zero of the value's own kind (0, 0.0, empty text); a value without a kind stays so.
void ZeroValue(Value& value);

}  // namespace kestrel
