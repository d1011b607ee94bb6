#pragma once
// The rules by which a text becomes a number. Every place that reads a number out of a text
// (project files, dialogs, grid cells, write values, tag values shown as numbers) picks one of
// these by name, so two places that read the same text by the same rule agree. Blanks are those
// of C isspace in the "C" locale (space, \t, \n, \v, \f, \r); no rule depends on the locale.
#include <cstdint>
#include <string_view>

namespace kestrel {

// Clamped leading integer, 64 bits: C strtoll in base 10. Leading blanks, an optional sign,
// then the leading decimal digits; anything else stops the number, no digits read as 0. A number
// beyond the int64 range saturates, so a caller can tell one that does not fit its field.
int64_t LeadingInt64(std::string_view text);

// Clamped leading integer, 32 bits: LeadingInt64 clamped to the int32 range.
int32_t LeadingInt32(std::string_view text);

// Wrapping 32-bit: C atoi as glibc has it, the low 32 bits of LeadingInt64
// ("4294967297" reads as 1, "2147483648" as INT32_MIN).
int32_t WrappingInt32(std::string_view text);

// Leading real: the leading decimal number of the text as C strtod reads it (blanks, a sign,
// digits with a fraction and an exponent, "inf", "infinity", "nan"); a hexadecimal number reads
// as its leading 0. No number reads as 0; a number beyond the double range gives +-HUGE_VAL, one
// below it the underflowed value. "1e3" reads as 1000.
double LeadingReal(std::string_view text);

// Strict decimal with a maximum: the whole text is decimal digits (no blanks, no sign, at least
// one digit) and its value is at most `max`. Leaves `out` alone when it refuses.
bool StrictDecimal(std::string_view text, uint64_t max, uint64_t& out);

}  // namespace kestrel
