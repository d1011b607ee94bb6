// The OPC UA wire forms of values and status codes.
#include "kestrel/opc/ua_link/ua_value.h"

#include <gtest/gtest.h>
#include <open62541/statuscodes.h>

namespace kestrel {
namespace {

// Several codes share one quality word: GOOD and GOODCLAMPED both give 0xC0, BADCONFIGURATIONERROR
// and BADNODEIDUNKNOWN both give 0x04, and the two communication codes both give 0x18. BAD and
// BADTIMEOUT both give 0x00.
TEST(UaValue, StatusCodesBecomeTheQualityWord) {
    const struct {
        UA_StatusCode status;
        uint16_t quality;
    } cases[] = {
        {UA_STATUSCODE_GOOD, 0xC0},
        {UA_STATUSCODE_GOODLOCALOVERRIDE, 0xD8},
        {UA_STATUSCODE_GOODCLAMPED, 0xC0},
        {UA_STATUSCODE_UNCERTAIN, 0x40},
        {UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE, 0x44},
        {UA_STATUSCODE_UNCERTAINSENSORNOTACCURATE, 0x50},
        {UA_STATUSCODE_UNCERTAINENGINEERINGUNITSEXCEEDED, 0x54},
        {UA_STATUSCODE_UNCERTAINSUBNORMAL, 0x58},
        {UA_STATUSCODE_UNCERTAININITIALVALUE, 0x40},
        {UA_STATUSCODE_BAD, 0x00},
        {UA_STATUSCODE_BADCONFIGURATIONERROR, 0x04},
        {UA_STATUSCODE_BADNODEIDUNKNOWN, 0x04},
        {UA_STATUSCODE_BADNOTCONNECTED, 0x08},
        {UA_STATUSCODE_BADDEVICEFAILURE, 0x0C},
        {UA_STATUSCODE_BADSENSORFAILURE, 0x10},
        {UA_STATUSCODE_BADNOCOMMUNICATION, 0x18},
        {UA_STATUSCODE_BADCOMMUNICATIONERROR, 0x18},
        {UA_STATUSCODE_BADOUTOFSERVICE, 0x1C},
        {UA_STATUSCODE_BADWAITINGFORINITIALDATA, 0x20},
        {UA_STATUSCODE_BADTIMEOUT, 0x00},
    };
    // The status code's name is printed with a failure, so the failing row is identified without
    // its number.
    for (const auto& c : cases)
        EXPECT_EQ(UaStatusToQuality(c.status), c.quality) << UA_StatusCode_name(c.status);
}

// A value written goes out in the node's type through the write forms; a type no form serves
// and a block are refused before anything is sent.
TEST(UaValue, WritesTakeTheNodesType) {
    struct Case {
        Value value;
        int type;
        double expect;  // the number written, read back as a double
    };
    // The cases trace conversion rules: Float64(-3.9) into INT16 reads back -3, cut toward zero;
    // Int32(300) into BYTE reads back 300 - 256 = 44; Int32(2) into BOOLEAN reads back 1;
    // Text("42") and Text("2.5") are parsed as numbers.
    const Case cases[] = {
        {Value::Text("42"), UA_TYPES_INT32, 42},
        {Value::Float64(-3.9), UA_TYPES_INT16, -3},
        {Value::Int32(300), UA_TYPES_BYTE, 44},  // wraps like DA's one-byte items
        {Value::Int32(2), UA_TYPES_BOOLEAN, 1},
        {Value::Int64(-5000000000LL), UA_TYPES_INT64, -5000000000.0},
        {Value::Text("2.5"), UA_TYPES_DOUBLE, 2.5},
        {Value::Int64(7), UA_TYPES_DOUBLE, 0},  // an int64 has no real form
        {Value::Float64(1.25), UA_TYPES_FLOAT, 1.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(UA_TYPES[c.type].typeName);
        UA_Variant v;
        UA_Variant_init(&v);
        // Each conversion must succeed and yield a scalar of exactly the node's type before it is
        // read back.
        ASSERT_EQ(ValueToUaVariant(c.value, &UA_TYPES[c.type], v), UA_STATUSCODE_GOOD);
        ASSERT_TRUE(UA_Variant_hasScalarType(&v, &UA_TYPES[c.type]));
        Value back;
        UaVariantToValue(v, back);
        // Int64 and Int32 results are widened to double; any other kind is read as float64, so
        // every case compares as one double.
        const double got = back.kind == kValueInt64   ? static_cast<double>(back.number.i64)
                           : back.kind == kValueInt32 ? back.number.i32
                                                      : back.number.f64;
        EXPECT_DOUBLE_EQ(got, c.expect);
        UA_Variant_clear(&v);
    }
    UA_Variant v;
    UA_Variant_init(&v);
    // A NodeId target, a block value and a null type are all refused with BADTYPEMISMATCH, reusing
    // the same variant.
    EXPECT_EQ(ValueToUaVariant(Value::Int32(1), &UA_TYPES[UA_TYPES_NODEID], v),
              UA_STATUSCODE_BADTYPEMISMATCH);
    const uint8_t bytes[] = {1, 2};
    EXPECT_EQ(ValueToUaVariant(Value::Block(bytes), &UA_TYPES[UA_TYPES_INT32], v),
              UA_STATUSCODE_BADTYPEMISMATCH);
    EXPECT_EQ(ValueToUaVariant(Value::Int32(1), nullptr, v), UA_STATUSCODE_BADTYPEMISMATCH);
    // After the refusals the variant still has no type, so a refused conversion leaves nothing to
    // clear.
    EXPECT_EQ(v.type, nullptr);
}

}  // namespace
}  // namespace kestrel
