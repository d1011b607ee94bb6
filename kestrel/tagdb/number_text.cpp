/*
 * Turns texts into numbers by fixed rules: clamped 64-bit and 32-bit leading integers, a wrapping
 * 32-bit reading, a leading real and a strict bounded decimal. Both 32-bit readers go through
 * LeadingInt64. LeadingReal uses std::from_chars and calls strtod_l in the "C" locale only for
 * values out of range, so no reading depends on the process locale.
 */
#include "kestrel/tagdb/number_text.h"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace kestrel {

namespace {

bool IsBlank(char c) {
    // '\t'..'\r' covers \t, \n, \v, \f and \r.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

size_t SkipBlanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    return i;
}

// strtod in the "C" locale, for the rare text beyond the double range: it knows whether the
// number overflows or underflows and to what.
double OutOfRangeReal(std::string_view s) {
    // Created once, on the first out-of-range text, and kept for the process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a NUL-terminated string, which a string_view does not promise.
    const std::string copy(s);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

int64_t LeadingInt64(std::string_view text) {
    size_t i = SkipBlanks(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The magnitude of INT64_MIN; anything above it saturates either way.
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
        if (magnitude > kLimit) {
            magnitude = kLimit + 1;
            break;
        }
    }
    if (negative) {
        // A magnitude of exactly kLimit is INT64_MIN itself: "-9223372036854775808" reads as
        // INT64_MIN.
        return magnitude >= kLimit ? std::numeric_limits<int64_t>::min()
                                   : -static_cast<int64_t>(magnitude);
    }
    return magnitude >= kLimit ? std::numeric_limits<int64_t>::max()
                               : static_cast<int64_t>(magnitude);
}

int32_t LeadingInt32(std::string_view text) {
    const int64_t v = LeadingInt64(text);
    // "3000000000" reads as 3000000000 in 64 bits and clamps to INT32_MAX.
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t WrappingInt32(std::string_view text) {
    // The casts keep the low 32 bits: "-1" gives 0xFFFFFFFFFFFFFFFF, then 0xFFFFFFFF, then -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(LeadingInt64(text))));
}

double LeadingReal(std::string_view text) {
    size_t i = SkipBlanks(text);
    const size_t start = i;
    if (i < text.size() && text[i] == '+') {
        ++i;  // from_chars takes '-' but not '+'
        // "+-5" has no number by the strtod rule and reads as 0; without this, from_chars would
        // read -5.
        if (i < text.size() && text[i] == '-') return 0.0;
    }
    double v = 0.0;
    const auto r =
        std::from_chars(text.data() + i, text.data() + text.size(), v, std::chars_format::general);
    // On this error from_chars leaves v unset, so the text is read again from its sign to get
    // +-HUGE_VAL or the underflowed value.
    if (r.ec == std::errc::result_out_of_range) return OutOfRangeReal(text.substr(start));
    // Any other error means no number was read, as with "abc" or a lone "+".
    return r.ec == std::errc() ? v : 0.0;
}

bool StrictDecimal(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // value*10+digit <= max holds exactly when value <= (max-digit)/10. With max 255 and
        // "256", value 25 meets digit 6 and (255-6)/10 is 24, so the text is refused. The digit >
        // max test keeps max-digit from wrapping when max is below 9.
        if (digit > max || value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace kestrel
