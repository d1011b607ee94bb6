// The text-to-number rules, one case table each.
#include "kestrel/tagdb/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrel {
namespace {

// LeadingInt64 skips leading white space, including \v and \f, reads one optional sign and then
// decimal digits up to the first non-digit. With no digits the result is 0, so "- 5" and "abc"
// give 0 and "0x10" stops at the x. Values out of range clamp to the int64 limits.
TEST(NumberText, ClampedLeadingInteger64) {
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"42", 42},
        {"  -7x", -7},
        {"+3", 3},
        {"\v\f7", 7},
        {"12.7", 12},
        {"1e3", 1},
        {"0x10", 0},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"99999999999999999999999999", INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingInt64(c.text), c.value) << '"' << c.text << '"';
}

// The same reading as LeadingInt64, but clamped to int32: 2147483648 gives INT32_MAX and
// -99999999999 gives INT32_MIN.
TEST(NumberText, ClampedLeadingInteger32) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12abc", 12},
        {" 7abc", 7},
        {"2.50000", 2},
        {"x", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingInt32(c.text), c.value) << '"' << c.text << '"';
}

// WrappingInt32 keeps the low 32 bits. 2147483648 (2^31) gives INT32_MIN, 4294967295 gives -1 and
// 4294967297 gives 1. An overlong number first saturates to INT64_MAX, whose low bits are all ones
// (-1), or to INT64_MIN, whose low bits are zero (0).
TEST(NumberText, Wrapping32Bit) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"  42abc", 42},
        {"-7", -7},
        {"+3", 3},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"\t\n 5", 5},
        {"- 5", 0},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967297", 1},
        {"99999999999999999999999", -1},  // saturates at the int64 range, keeps the low bits
        {"-99999999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(WrappingInt32(c.text), c.value) << '"' << c.text << '"';
}

// LeadingReal reads only decimal text plus the inf and infinity names. A dangling "e" is left
// unread ("1e" gives 1), and a second sign stops the read ("+-2" gives 0). Overflow gives an
// infinity, underflow to nothing gives 0, and the smallest subnormal is kept.
TEST(NumberText, LeadingReal) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"2.5V", 2.5},    {"1", 1.0},          {"", 0.0},
        {"abc", 0.0},     {"1e3", 1000.0},     {"  -1.5e-1x", -0.15},
        {"+2", 2.0},      {"+-2", 0.0},        {".5", 0.5},
        {"12.", 12.0},    {"1e", 1.0},         {"0x10", 0.0},  // decimal only
        {"inf", inf},     {"-Infinity", -inf}, {"1e999", inf},
        {"-1e999", -inf}, {"1e-400", 0.0},     {"4.9e-324", 4.9e-324},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingReal(c.text), c.value) << '"' << c.text << '"';
    // NaN is tested apart, because it compares unequal to itself.
    EXPECT_TRUE(std::isnan(LeadingReal(" nan")));
}

// StrictDecimal accepts only a whole text of digits, with no sign or spaces, though leading zeros
// are allowed. The maximum is inclusive: 65535 passes a 65535 limit and 65536 fails. UINT64_MAX
// plus one fails on overflow.
TEST(NumberText, StrictDecimalWithAMaximum) {
    const struct {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 10, true, 0},
        {"65535", 65535, true, 65535},
        {"00012", 65535, true, 12},
        {"65536", 65535, false, 0},
        {"7", 5, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"+1", 10, false, 0},
        {"-1", 10, false, 0},
        {"1a", 10, false, 0},
    };
    for (const auto& c : cases) {
        // The sentinel 99 shows that out is written only on success.
        uint64_t out = 99;
        EXPECT_EQ(StrictDecimal(c.text, c.max, out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.value : 99) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace kestrel
