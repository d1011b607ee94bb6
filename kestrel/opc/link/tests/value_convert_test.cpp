/*
 * Table-driven tests that pin the conversions between OPC variants and gateway values. Each case
 * builds a variant or value, runs one conversion and compares either the result's kind and text or
 * the variant field that belongs to its type. Make and Array build inputs straight from raw bits
 * and element lists. Read renders a produced variant, so one string per case shows both the chosen
 * type and its value. The expected strings record the wraparound, truncation and fallback
 * behaviour of value_convert.cpp, so a change there shows up as a single failing case.
 */
#include "kestrel/opc/link/value_convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "common/text_codec.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {
namespace {

// Writes the whole 8-byte llVal, so a narrower member read for `vt` sees the low bits of `bits`:
// the cases expect 0xFF to read as -1 through cVal and as 255 through bVal.
VARIANT Make(VARTYPE vt, int64_t bits) {
    VARIANT v;
    v.vt = vt;
    v.llVal = bits;
    return v;
}

// parray is a vector of element variants here; `base` is the element type that VariantText uses to
// format each one.
VARIANT Array(VARTYPE base, std::vector<VARIANT> elements) {
    VARIANT v;
    v.vt = base | VT_ARRAY;
    v.parray = std::move(elements);
    return v;
}

Value Int(int32_t v) {
    return Value::Int32(v);
}
Value Real(double v) {
    return Value::Float64(v);
}
Value Text(const char* v) {
    return Value::Text(v);
}
Value Int64(int64_t v) {
    return Value::Int64(v);
}

TEST(VariantToValue, KindAndValueByVariantType) {
    struct Case {
        VARIANT variant;
        uint8_t kind;
        const char* shown;  // ValueText of the result
    };
    // VT_UI4 0xFFFFFFFF shows -1 because the conversion casts to int32. VT_UI8 -1 stays -1 because
    // llVal is read signed. DATE, CY and DISPATCH fall to the empty text of the default branch.
    const Case cases[] = {
        {Make(VT_EMPTY, 0), kValueInt32, "0"},
        {Make(VT_NULL, 0), kValueInt32, "0"},
        {VARIANT::I2(-300), kValueInt32, "-300"},
        {VARIANT::I4(-70000), kValueInt32, "-70000"},
        {Make(VT_ERROR, 0x80004005), kValueInt32, "-2147467259"},
        {VARIANT::Bool(true), kValueInt32, "1"},
        {VARIANT::Bool(false), kValueInt32, "0"},
        {Make(VT_I1, 0xFF), kValueInt32, "-1"},
        {Make(VT_UI1, 0xFF), kValueInt32, "255"},
        {Make(VT_UI2, 0xFFFF), kValueInt32, "65535"},
        {Make(VT_UI4, 0xFFFFFFFF), kValueInt32, "-1"},
        {Make(VT_I8, -5000000000), kValueInt64, "-5000000000"},
        {Make(VT_UI8, -1), kValueInt64, "-1"},
        {VARIANT::R4(0.1f), kValueFloat64, "0.1000"},
        {VARIANT::R8(-2.5), kValueFloat64, "-2.5000"},
        {VARIANT::Bstr(u"温度 ok"), kValueText, "温度 ok"},
        {Make(VT_DATE, 0), kValueText, ""},
        {Make(VT_CY, 12345), kValueText, ""},
        {Make(VT_DISPATCH, 0), kValueText, ""},
        // An array shows its elements, not an empty text.
        {Array(VT_I4, {VARIANT::I4(1)}), kValueText, "(1) 1"},
        {Array(VT_R4, {VARIANT::R4(1.5f), VARIANT::R4(2.25f)}), kValueText, "(2) 1.5, 2.25"},
    };
    for (const Case& c : cases) {
        Value value;
        // A stale number and text prove the result is overwritten: the conversion zeroes
        // number.i64 first and clears the text for a non-array default.
        value.number.i64 = -1;
        value.text = "stale";
        VariantToValue(c.variant, value);
        EXPECT_EQ(value.kind, c.kind) << "vt " << c.variant.vt;
        EXPECT_EQ(ValueText(value), c.shown) << "vt " << c.variant.vt;
    }
    // R4 is widened, not rounded in decimal, so the stored double equals (double)0.1f rather than
    // 0.1.
    Value value;
    VariantToValue(VARIANT::R4(0.1f), value);
    EXPECT_EQ(value.number.f64, static_cast<double>(0.1f));
}

// Renders the field that belongs to the variant's type.
std::string Read(const VARIANT& v) {
    char buf[64];
    switch (v.vt) {
        case VT_I2:
            std::snprintf(buf, sizeof buf, "I2 %d", v.iVal);
            break;
        case VT_UI2:
            std::snprintf(buf, sizeof buf, "UI2 %u", v.uiVal);
            break;
        case VT_I4:
            std::snprintf(buf, sizeof buf, "I4 %d", v.lVal);
            break;
        case VT_INT:
            std::snprintf(buf, sizeof buf, "INT %d", v.lVal);
            break;
        case VT_UI4:
            std::snprintf(buf, sizeof buf, "UI4 %u", v.ulVal);
            break;
        case VT_UINT:
            std::snprintf(buf, sizeof buf, "UINT %u", v.ulVal);
            break;
        case VT_I1:
            std::snprintf(buf, sizeof buf, "I1 %d", v.cVal);
            break;
        case VT_UI1:
            std::snprintf(buf, sizeof buf, "UI1 %u", v.bVal);
            break;
        case VT_BOOL:
            std::snprintf(buf, sizeof buf, "BOOL %d", v.boolVal);
            break;
        case VT_R4:
            std::snprintf(buf, sizeof buf, "R4 %.9g", v.fltVal);
            break;
        case VT_R8:
            std::snprintf(buf, sizeof buf, "R8 %.17g", v.dblVal);
            break;
        // Prints dblVal so the DATE check below can see that the caller's value was kept.
        case VT_DATE:
            std::snprintf(buf, sizeof buf, "DATE %g", v.dblVal);
            break;
        case VT_BSTR:
            return "BSTR " + Utf16ToUtf8(v.bstrVal);
        default:
            std::snprintf(buf, sizeof buf, "vt %d", v.vt);
            break;
    }
    return buf;
}

TEST(ValueToVariant, IntegerRealAndTextFormsByTargetType) {
    struct Case {
        Value value;
        VARTYPE target;
        const char* expected;
    };
    // Wraps follow the truncating casts: Int(70000) as int16 is 70000 - 65536 = 4464, Int(300) as
    // int8 is 44, and Int64(5000000000) as int32 is 5000000000 - 4294967296 = 705032704. Int(-1)
    // stored in iVal or lVal reads back through the unsigned member as 65535 or 4294967295. An
    // Int64 value gives 0 and empty text through the write forms.
    const Case cases[] = {
        {Text("12abc"), VT_I4, "I4 12"},
        {Text("  -8"), VT_INT, "INT -8"},
        {Text("abc"), VT_I4, "I4 0"},
        {Text("99999999999"), VT_I4, "I4 2147483647"},
        {Real(2.9), VT_I2, "I2 2"},
        {Real(-2.9), VT_I2, "I2 -2"},
        {Real(1e10), VT_I4, "I4 -2147483648"},
        {Int(70000), VT_I2, "I2 4464"},
        {Int(-1), VT_UI2, "UI2 65535"},
        {Int(-1), VT_UI4, "UI4 4294967295"},
        {Int(7), VT_UINT, "UINT 7"},
        {Int(300), VT_UI1, "UI1 44"},
        {Int(255), VT_I1, "I1 -1"},
        {Int64(5000000000), VT_I4, "I4 705032704"},
        {Int(5), VT_BOOL, "BOOL -1"},
        {Real(0.4), VT_BOOL, "BOOL 0"},
        {Int(3), VT_R4, "R4 3"},
        {Text("3.25"), VT_R4, "R4 3.25"},
        {Real(0.1), VT_R8, "R8 0.10000000000000001"},
        {Int64(5), VT_R8, "R8 0"},
        {Int(1), VT_BSTR, "BSTR 1"},
        {Real(1.5), VT_BSTR, "BSTR 1.5000"},
        {Text("温度"), VT_BSTR, "BSTR 温度"},
        {Int64(5), VT_BSTR, "BSTR "},
        {Int(7), VT_I8, "BSTR 7"},
        {Int(7), VT_UI8, "BSTR 7"},
        {Real(2), VT_I4 | VT_ARRAY, "BSTR 2.0000"},
        {Value{}, VT_I4, "I4 0"},
    };
    for (const Case& c : cases) {
        // Starting from a BSTR checks that the variant is replaced, type and all.
        VARIANT v = VARIANT::Bstr(u"old");
        ValueToVariant(c.value, c.target, v);
        EXPECT_EQ(Read(v), c.expected) << "target " << c.target << " kind " << int(c.value.kind);
    }

    // DATE is the one target left as prepared, so 45000.5 survives a write of Int(1).
    VARIANT date;
    date.vt = VT_DATE;
    date.dblVal = 45000.5;
    ValueToVariant(Int(1), VT_DATE, date);
    EXPECT_EQ(Read(date), "DATE 45000.5");
}

TEST(VariantTypeName, NamesArraysAndNativeNumbers) {
    struct Case {
        VARTYPE type;
        const char* name;
    };
    // VT_DECIMAL is named like a real. Types without a name show as Native. plus their number, and
    // the array bit adds " Array"; 0x2003 is VT_ARRAY with VT_I4.
    const Case cases[] = {
        {VT_I2, "Short"},       {VT_I4, "Long"},
        {VT_R4, "Float"},       {VT_R8, "Double"},
        {VT_DECIMAL, "Double"}, {VT_DATE, "Date"},
        {VT_BSTR, "String"},    {VT_BOOL, "Boolean"},
        {VT_I1, "Char"},        {VT_UI1, "Byte"},
        {VT_UI2, "Word"},       {VT_UI4, "DWord"},
        {VT_UI8, "Native.21"},  {VT_EMPTY, "Native.0"},
        {0x2003, "Long Array"}, {VT_UI8 | VT_ARRAY, "Native.21 Array"},
    };
    for (const Case& c : cases) EXPECT_EQ(VariantTypeName(c.type), c.name) << c.type;
}

TEST(VariantText, ScalarsAndArrays) {
    VARIANT decimal;
    decimal.vt = VT_DECIMAL;
    decimal.dblVal = 2.5;
    VARIANT array = Array(VT_I4, {VARIANT::I4(1), VARIANT::I4(-2), VARIANT::I4(3)});
    array.lLbound = 5;
    struct Case {
        VARIANT variant;
        const char* text;
    };
    // UI2 40000 shows -25536 because ScalarText prints iVal as a signed short. Booleans read
    // On/Off alone but 1/0 in an array. I1, UI4 and DATE show ? alone, while DECIMAL and I8
    // elements become empty text between the separators. lLbound 5 is ignored: only the count is
    // printed.
    const Case cases[] = {
        {VARIANT::I2(-5), "-5"},
        {Make(VT_UI2, 40000), "-25536"},
        {VARIANT::I4(123456), "123456"},
        {VARIANT::R4(0.1f), "0.1"},
        {VARIANT::R8(1e20), "1e+20"},
        {decimal, "2.5"},
        {VARIANT::Bstr(u"报警"), "报警"},
        {VARIANT::Bool(true), "On"},
        {Make(VT_BOOL, 1), "On"},
        {VARIANT::Bool(false), "Off"},
        {Make(VT_UI1, 200), "200"},
        {Make(VT_I1, 1), "?"},
        {Make(VT_UI4, 1), "?"},
        {Make(VT_DATE, 0), "?"},
        {array, "(3) 1, -2, 3"},
        {Array(VT_BOOL, {VARIANT::Bool(true), VARIANT::Bool(false)}), "(2) 1, 0"},
        {Array(VT_BSTR, {VARIANT::Bstr(u"a"), VARIANT::Bstr(u"b")}), "(2) a, b"},
        {Array(VT_UI1, {Make(VT_UI1, 7)}), "(1) 7"},
        {Array(VT_DECIMAL, {decimal}), "(1) "},
        {Array(VT_I8, {Make(VT_I8, 1), Make(VT_I8, 2)}), "(2) , "},
        {Array(VT_I2, {}), "(0) "},
    };
    for (const Case& c : cases) EXPECT_EQ(VariantText(c.variant), c.text) << c.variant.vt;
}

// The raw numbers match, one for one, the case labels of each branch of VariantTypeClass; 0x2003
// carries the array bit and so lands in the default.
TEST(VariantTypeClass, IntegerRealOther) {
    for (VARTYPE t : {0, 1, 2, 3, 10, 11, 16, 17, 18, 19, 20, 21})
        EXPECT_EQ(VariantTypeClass(t), 2) << t;
    for (VARTYPE t : {4, 5}) EXPECT_EQ(VariantTypeClass(t), 1) << t;
    for (VARTYPE t : {6, 7, 8, 9, 12, 13, 14, 22, 23, 0x2003})
        EXPECT_EQ(VariantTypeClass(t), 5) << t;
}

}  // namespace
}  // namespace kestrel
