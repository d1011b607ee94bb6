// The OPC UA wire form of tag values: what a client reads and what its write means for a tag.
#include "kestrel/channels/opcua/ua_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrel {
namespace {

TEST(UaValues, DataValueCarriesKindQualityAndTheDeviceTime) {
    TagValue value;
    value.kind = kValueInt64;
    value.number.i64 = 5000000017;
    value.quality = kQualityUncertain;
    value.time_sec = 0;
    UA_DataValue out;
    UA_DataValue_init(&out);
    FillUaDataValue(value, 0, out);
    ASSERT_EQ(out.value.type, &UA_TYPES[UA_TYPES_INT64]);
    EXPECT_EQ(*static_cast<UA_Int64*>(out.value.data), 5000000017);
    EXPECT_EQ(out.status, UA_STATUSCODE_UNCERTAIN);
    EXPECT_FALSE(out.hasSourceTimestamp);  // no time stamp yet

    // The tag keeps the UTC calendar on the local clock, shifted by the device's bias: the
    // source time is the UTC instant again, whatever the bias.
    const time_t utc = 1765700000;  // 2025-12-14 08:13:20 UTC
    struct tm fields {};
    gmtime_r(&utc, &fields);
    fields.tm_isdst = -1;
    const int32_t bias = 3600;
    value.kind = kValueText;
    value.text = "Running";
    value.quality = kQualityGood;
    value.time_sec = static_cast<int32_t>(mktime(&fields)) + bias;
    value.time_ms = 250;
    FillUaDataValue(value, bias, out);
    ASSERT_EQ(out.value.type, &UA_TYPES[UA_TYPES_STRING]);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(static_cast<UA_String*>(out.value.data)->data),
                          static_cast<UA_String*>(out.value.data)->length),
              "Running");
    EXPECT_EQ(out.status, UA_STATUSCODE_GOOD);
    EXPECT_EQ(out.sourceTimestamp, UA_DateTime_fromUnixTime(utc) + 250 * UA_DATETIME_MSEC);
    UA_DataValue_clear(&out);

    const struct {
        uint8_t quality;
        UA_StatusCode status;
    } qualities[] = {{kQualityGood, UA_STATUSCODE_GOOD},
                     {kQualityBad, UA_STATUSCODE_BAD},
                     {kQualityUncertain, UA_STATUSCODE_UNCERTAIN},
                     {kQualityNone, UA_STATUSCODE_BADWAITINGFORINITIALDATA}};
    for (const auto& q : qualities) EXPECT_EQ(UaStatusOfQuality(q.quality), q.status);
}

// Each case writes one scalar of an OPC UA type to a tag of the given kind. Smaller integers and
// Boolean widen into Int32, UInt32 into Int64, and Int64 or Float into Float64. The value
// 3000000000 is above 2147483647, so it is out of range for an Int32 tag. A Double is a type
// mismatch for an Int32 tag. NaN is refused, and text and bytes tags refuse numbers.
TEST(UaValues, WrittenVariantsBecomeTheTagsKindOrAreRefused) {
    UA_Int16 i16 = -7;
    UA_UInt32 big = 3000000000u;
    UA_Int64 i64 = 5000000000;
    UA_Double real = 2.5;
    UA_Double nan = std::nan("");
    UA_Float f = 1.5f;
    UA_Boolean on = true;
    UA_String text = UA_STRING(const_cast<char*>("idle"));
    const struct {
        void* data;
        const UA_DataType* type;
        uint8_t tag_kind;
        UA_StatusCode status;
        uint8_t kind;  // of the Value written when Good
        // The expected value is compared as a double; 3e9 and 5e9 are exactly representable, so
        // Int64 results compare without rounding.
        double number;
    } cases[] = {
        {&i16, &UA_TYPES[UA_TYPES_INT16], kValueInt32, UA_STATUSCODE_GOOD, kValueInt32, -7},
        {&on, &UA_TYPES[UA_TYPES_BOOLEAN], kValueInt32, UA_STATUSCODE_GOOD, kValueInt32, 1},
        {&big, &UA_TYPES[UA_TYPES_UINT32], kValueInt32, UA_STATUSCODE_BADOUTOFRANGE, 0, 0},
        {&big, &UA_TYPES[UA_TYPES_UINT32], kValueInt64, UA_STATUSCODE_GOOD, kValueInt64, 3e9},
        {&i64, &UA_TYPES[UA_TYPES_INT64], kValueFloat64, UA_STATUSCODE_GOOD, kValueFloat64, 5e9},
        {&f, &UA_TYPES[UA_TYPES_FLOAT], kValueFloat64, UA_STATUSCODE_GOOD, kValueFloat64, 1.5},
        {&real, &UA_TYPES[UA_TYPES_DOUBLE], kValueInt32, UA_STATUSCODE_BADTYPEMISMATCH, 0, 0},
        {&nan, &UA_TYPES[UA_TYPES_DOUBLE], kValueFloat64, UA_STATUSCODE_BADOUTOFRANGE, 0, 0},
        {&text, &UA_TYPES[UA_TYPES_STRING], kValueFloat64, UA_STATUSCODE_BADTYPEMISMATCH, 0, 0},
        {&real, &UA_TYPES[UA_TYPES_DOUBLE], kValueText, UA_STATUSCODE_BADTYPEMISMATCH, 0, 0},
        {&real, &UA_TYPES[UA_TYPES_DOUBLE], kValueBytes, UA_STATUSCODE_BADTYPEMISMATCH, 0, 0},
        // A tag without a value yet takes the client's type.
        {&real, &UA_TYPES[UA_TYPES_DOUBLE], kValueNone, UA_STATUSCODE_GOOD, kValueFloat64, 2.5},
        {&big, &UA_TYPES[UA_TYPES_UINT32], kValueNone, UA_STATUSCODE_GOOD, kValueInt64, 3e9},
    };
    for (const auto& c : cases) {
        UA_Variant v;
        UA_Variant_setScalar(&v, c.data, c.type);
        Value out;
        EXPECT_EQ(WriteValueFromUa(v, c.tag_kind, out), c.status)
            << c.type->typeName << " -> " << int(c.tag_kind);
        // Refused writes are checked only for their status; out is not inspected afterwards.
        if (c.status != UA_STATUSCODE_GOOD) continue;
        EXPECT_EQ(out.kind, c.kind) << c.type->typeName;
        // Picks the union member that out.kind selects and widens it to double for one comparison
        // against the table.
        const double got = out.kind == kValueInt32   ? out.number.i32
                           : out.kind == kValueInt64 ? static_cast<double>(out.number.i64)
                                                     : out.number.f64;
        EXPECT_EQ(got, c.number) << c.type->typeName;
    }
    // A string scalar written to a text tag is accepted and its characters end up in out.text.
    UA_Variant v;
    UA_Variant_setScalar(&v, &text, &UA_TYPES[UA_TYPES_STRING]);
    Value out;
    ASSERT_EQ(WriteValueFromUa(v, kValueText, out), UA_STATUSCODE_GOOD);
    EXPECT_EQ(out.text, "idle");
    // An Int32 array is refused even though its element type matches an Int32 tag.
    UA_Int32 array[2] = {1, 2};
    UA_Variant_setArray(&v, array, 2, &UA_TYPES[UA_TYPES_INT32]);
    EXPECT_EQ(WriteValueFromUa(v, kValueInt32, out), UA_STATUSCODE_BADTYPEMISMATCH);
}

}  // namespace
}  // namespace kestrel
