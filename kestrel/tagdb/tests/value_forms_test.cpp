// The forms of a value: every form of every kind in one table, so two readers of the same value
// can be seen to agree (or where they differ on purpose: the write forms of an int64, the Modbus
// reading of an int64 or a text).
#include "kestrel/tagdb/value_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "kestrel/tagdb/value_text.h"

namespace kestrel {
namespace {

TEST(ValueForms, EveryFormOfEveryKind) {
    const uint8_t bytes[] = {1, 2};
    const struct {
        Value value;
        int32_t integer;
        int64_t int64;
        double real;
        double write_real;
        const char* write_text;
        int32_t reg32;
        int64_t reg64;
        double reg_real;
    } cases[] = {
        {Value::Int32(-7), -7, -7, -7, -7, "-7", -7, -7, -7},
        {Value::Int64(5000000000), 705032704, 5000000000, 5e9, 0, "", INT32_MIN, 5000000000, 5e9},
        {Value::Float64(2.9), 2, 2, 2.9, 2.9, "2.9000", 2, 2, 2.9},
        {Value::Float64(-2.9), -2, -2, -2.9, -2.9, "-2.9000", -2, -2, -2.9},
        {Value::Float64(1e10), INT32_MIN, 10000000000, 1e10, 1e10, "10000000000.0000", INT32_MIN,
         10000000000, 1e10},
        {Value::Text("12abc"), 12, 12, 12, 12, "12abc", 12, 12, 12},
        {Value::Text("1e3"), 1, 1, 1000, 1000, "1e3", 1000, 1000, 1000},
        {Value::Text("99999999999"), INT32_MAX, 99999999999, 99999999999.0, 99999999999.0,
         "99999999999", INT32_MIN, 99999999999, 99999999999.0},
        {Value::Block(bytes), 0, 0, 0, 0, "", 0, 0, 0},
        {Value{}, 0, 0, 0, 0, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.value.kind) + " " + ValueText(c.value));
        EXPECT_EQ(IntegerForm(c.value), c.integer);
        EXPECT_EQ(Int64Form(c.value), c.int64);
        EXPECT_EQ(RealForm(c.value), c.real);
        EXPECT_EQ(WriteRealForm(c.value), c.write_real);
        EXPECT_EQ(WriteTextForm(c.value), c.write_text);
        const RegisterNumber n = RegisterForm(c.value);
        EXPECT_EQ(n.AsInt32(), c.reg32);
        EXPECT_EQ(n.AsInt64(), c.reg64);
        EXPECT_EQ(n.AsDouble(), c.reg_real);
    }
    // NaN has no integer: the processor's "integer indefinite".
    EXPECT_EQ(IntegerForm(Value::Float64(std::nan(""))), INT32_MIN);
    EXPECT_EQ(Int64Form(Value::Float64(std::nan(""))), INT64_MIN);
}

TEST(ValueForms, ANumberKeepsItsUnusedBytesZeroAndZeroKeepsTheKind) {
    Value v = Value::Int32(-7);
    EXPECT_EQ(static_cast<uint64_t>(v.number.i64) >> 32, 0u);
    ZeroValue(v);
    EXPECT_EQ(v.kind, kValueInt32);
    EXPECT_EQ(v.number.i32, 0);
    Value t = Value::Text("abc");
    ZeroValue(t);
    EXPECT_EQ(t.kind, kValueText);
    EXPECT_EQ(t.text, "");
    const uint8_t bytes[] = {0, 0xFF};
    const Value b = Value::Block(bytes);
    ASSERT_EQ(b.block().size(), 2u);
    EXPECT_EQ(b.block()[1], 0xFF);
    EXPECT_TRUE(Value::Text("x").block().empty());
}

}  // namespace
}  // namespace kestrel
