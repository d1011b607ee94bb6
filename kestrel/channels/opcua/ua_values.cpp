/*
 * Converts between tag values and their OPC UA wire forms. A stored value, with its quality and
 * local-clock time stamp, becomes a DataValue for reads and subscriptions. A client's written
 * Variant is checked against the tag's value kind and becomes a Value. Time stamps go through
 * LocalShiftAt, which turns the local calendar back into UTC and caches the shift per hour in each
 * thread. Writes go through the type tests IsIntegerType and IsRealType and the readers IntegerOf
 * and RealOf, which read a scalar of the type the Variant names.
 */
#include "kestrel/channels/opcua/ua_values.h"

#include <time.h>

#include <cmath>
#include <limits>

namespace kestrel {

namespace {

// VARTYPE numbers of the types a tag may ask its server for.
constexpr uint16_t kVtI2 = 2, kVtI4 = 3, kVtR4 = 4, kVtR8 = 5, kVtBstr = 8, kVtBool = 11,
                   kVtI1 = 16, kVtUi1 = 17, kVtUi2 = 18, kVtUi4 = 19, kVtI8 = 20, kVtUi8 = 21;

// 100-ns ticks between 1601 and 1970, as the UA DateTime counts.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

// `local` is the instant at which the local clock shows the UTC calendar: its local calendar
// read as UTC is the UTC time. The difference is cached per hour: every value change asks.
int64_t LocalShiftAt(int64_t local) {
    // The cache is per thread, so no two threads ever share it; the minimum start value matches no
    // real hour, so the first call always computes.
    thread_local int64_t cached_hour = std::numeric_limits<int64_t>::min();
    thread_local int64_t cached_shift = 0;
    // Integer division puts seconds 0..3599 in hour 0, so the shift of the first second asked in
    // an hour serves the rest of that hour.
    const int64_t hour = local / 3600;
    if (hour == cached_hour) return cached_shift;
    const time_t t = static_cast<time_t>(local);
    struct tm fields {};
    localtime_r(&t, &fields);
    // timegm reads the local calendar as UTC, which gives local plus the zone's offset, so the
    // shift is minus that offset. Example in a UTC+8 zone: local 1000000000 reads as 1000028800,
    // so the shift is -28800.
    cached_shift = local - static_cast<int64_t>(timegm(&fields));
    cached_hour = hour;
    return cached_shift;
}

bool IsIntegerType(const UA_DataType* type) {
    return type == &UA_TYPES[UA_TYPES_SBYTE] || type == &UA_TYPES[UA_TYPES_BYTE] ||
           type == &UA_TYPES[UA_TYPES_INT16] || type == &UA_TYPES[UA_TYPES_UINT16] ||
           type == &UA_TYPES[UA_TYPES_INT32] || type == &UA_TYPES[UA_TYPES_UINT32] ||
           type == &UA_TYPES[UA_TYPES_INT64] || type == &UA_TYPES[UA_TYPES_UINT64] ||
           type == &UA_TYPES[UA_TYPES_BOOLEAN];
}

// An integer scalar as a wide number; false when it does not fit into int64.
bool IntegerOf(const UA_Variant& in, int64_t& out) {
    const void* d = in.data;
    const UA_DataType* t = in.type;
    // Each branch widens by the named type; a Variant whose type is none of these is refused
    // rather than read.
    if (t == &UA_TYPES[UA_TYPES_SBYTE])
        out = *static_cast<const UA_SByte*>(d);
    else if (t == &UA_TYPES[UA_TYPES_BYTE])
        out = *static_cast<const UA_Byte*>(d);
    else if (t == &UA_TYPES[UA_TYPES_INT16])
        out = *static_cast<const UA_Int16*>(d);
    else if (t == &UA_TYPES[UA_TYPES_UINT16])
        out = *static_cast<const UA_UInt16*>(d);
    else if (t == &UA_TYPES[UA_TYPES_INT32])
        out = *static_cast<const UA_Int32*>(d);
    else if (t == &UA_TYPES[UA_TYPES_UINT32])
        out = *static_cast<const UA_UInt32*>(d);
    else if (t == &UA_TYPES[UA_TYPES_INT64])
        out = *static_cast<const UA_Int64*>(d);
    else if (t == &UA_TYPES[UA_TYPES_BOOLEAN])
        out = *static_cast<const UA_Boolean*>(d) ? 1 : 0;
    else if (t == &UA_TYPES[UA_TYPES_UINT64]) {
        const UA_UInt64 u = *static_cast<const UA_UInt64*>(d);
        // UInt64 is the only type here that can exceed int64; 9223372036854775808 and above return
        // false.
        if (u > static_cast<UA_UInt64>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
    } else {
        return false;
    }
    return true;
}

bool IsRealType(const UA_DataType* type) {
    return type == &UA_TYPES[UA_TYPES_DOUBLE] || type == &UA_TYPES[UA_TYPES_FLOAT];
}

double RealOf(const UA_Variant& in) {
    // Callers reach here only after IsRealType, so anything that is not Float is a Double.
    if (in.type == &UA_TYPES[UA_TYPES_FLOAT]) return *static_cast<const UA_Float*>(in.data);
    return *static_cast<const UA_Double*>(in.data);
}

}  // namespace

// Only the five kinds a tag value can hold map to a concrete DataType; kValueNone and any other
// kind get BaseDataType, the abstract root of all data types.
UA_NodeId UaDataTypeOfKind(uint8_t kind) {
    switch (kind) {
        case kValueInt32:
            return UA_NODEID_NUMERIC(0, UA_NS0ID_INT32);
        case kValueFloat64:
            return UA_NODEID_NUMERIC(0, UA_NS0ID_DOUBLE);
        case kValueText:
            return UA_NODEID_NUMERIC(0, UA_NS0ID_STRING);
        case kValueBytes:
            return UA_NODEID_NUMERIC(0, UA_NS0ID_BYTESTRING);
        case kValueInt64:
            return UA_NODEID_NUMERIC(0, UA_NS0ID_INT64);
        default:
            return UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE);
    }
}

// As the OPC link turns an item's VARIANT into a value (opc/link/value_convert.cpp).
uint8_t ValueKindOfRequestedType(uint16_t vartype) {
    // Integer types up to 32 bits, signed or unsigned, and Boolean all become Int32, UI4 included;
    // 64-bit integers become Int64, and both reals become Float64.
    switch (vartype) {
        case kVtI1:
        case kVtI2:
        case kVtI4:
        case kVtUi1:
        case kVtUi2:
        case kVtUi4:
        case kVtBool:
            return kValueInt32;
        case kVtI8:
        case kVtUi8:
            return kValueInt64;
        case kVtR4:
        case kVtR8:
            return kValueFloat64;
        case kVtBstr:
            return kValueText;
        default:
            return kValueNone;
    }
}

UA_StatusCode UaStatusOfQuality(uint8_t quality_class) {
    // Any class other than the three named ones maps to BadWaitingForInitialData.
    switch (quality_class) {
        case kQualityGood:
            return UA_STATUSCODE_GOOD;
        case kQualityUncertain:
            return UA_STATUSCODE_UNCERTAIN;
        case kQualityBad:
            return UA_STATUSCODE_BAD;
        default:
            return UA_STATUSCODE_BADWAITINGFORINITIALDATA;
    }
}

UA_DateTime UaSourceTime(const TagValue& value, int32_t bias_sec) {
    // Both parts zero means the tag has no time stamp; returning 0 leaves the DataValue without
    // one.
    if (value.time_sec == 0 && value.time_ms == 0) return 0;
    // Removing the device bias first gives the gateway's local-clock instant, and the shift is
    // looked up at that instant.
    const int64_t local = static_cast<int64_t>(value.time_sec) - bias_sec;
    const int64_t utc = local - LocalShiftAt(local);
    // DateTime counts 100-ns ticks: 10000000 per second and 10000 per millisecond. Example: utc 1
    // and 500 ms give kUnixEpochTicks + 10000000 + 5000000.
    return kUnixEpochTicks + utc * 10000000LL + static_cast<int64_t>(value.time_ms) * 10000LL;
}

void FillUaDataValue(const TagValue& value, int32_t bias_sec, UA_DataValue& out) {
    // Clearing frees whatever `out` held before, so one DataValue can be refilled for each change;
    // it must already be a valid DataValue.
    UA_DataValue_clear(&out);
    switch (value.kind) {
        case kValueInt32:
            UA_Variant_setScalarCopy(&out.value, &value.number.i32, &UA_TYPES[UA_TYPES_INT32]);
            break;
        case kValueFloat64:
            UA_Variant_setScalarCopy(&out.value, &value.number.f64, &UA_TYPES[UA_TYPES_DOUBLE]);
            break;
        case kValueInt64:
            UA_Variant_setScalarCopy(&out.value, &value.number.i64, &UA_TYPES[UA_TYPES_INT64]);
            break;
        case kValueText:
        case kValueBytes: {
            // A borrowed view of the text, not owned; setScalarCopy deep-copies it, so `out` does
            // not refer to `value` afterwards.
            UA_String s;
            s.length = value.text.size();
            s.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(value.text.data()));
            UA_Variant_setScalarCopy(&out.value, &s,
                                     value.kind == kValueText ? &UA_TYPES[UA_TYPES_STRING]
                                                              : &UA_TYPES[UA_TYPES_BYTESTRING]);
            break;
        }
        default:
            break;
    }
    // A value of kind none still carries its status and time stamp, just with no value.
    out.hasValue = value.kind != kValueNone;
    out.status = UaStatusOfQuality(value.quality);
    // An absent status means Good in OPC UA, so the status is sent only when it says otherwise.
    out.hasStatus = out.status != UA_STATUSCODE_GOOD;
    out.sourceTimestamp = UaSourceTime(value, bias_sec);
    out.hasSourceTimestamp = out.sourceTimestamp != 0;
}

UA_StatusCode WriteValueFromUa(const UA_Variant& in, uint8_t kind, Value& out) {
    // Arrays and empty Variants are refused before any type test reads `in.data`.
    if (!UA_Variant_isScalar(&in) || in.data == nullptr) return UA_STATUSCODE_BADTYPEMISMATCH;
    const bool is_text = in.type == &UA_TYPES[UA_TYPES_STRING];
    const bool is_real = IsRealType(in.type);
    const bool is_integer = IsIntegerType(in.type);
    if (kind == kValueNone) {  // the tag has had no value: the client's type decides
        // UInt32 can exceed int32, so like the 64-bit types it takes Int64; Boolean and narrower
        // integers take Int32.
        if (is_text)
            kind = kValueText;
        else if (is_real)
            kind = kValueFloat64;
        else if (in.type == &UA_TYPES[UA_TYPES_INT64] || in.type == &UA_TYPES[UA_TYPES_UINT64] ||
                 in.type == &UA_TYPES[UA_TYPES_UINT32])
            kind = kValueInt64;
        else if (is_integer)
            kind = kValueInt32;
        else
            return UA_STATUSCODE_BADTYPEMISMATCH;
    }
    switch (kind) {
        case kValueText: {
            // Only String is taken; a ByteString written to a text tag is a type mismatch.
            if (!is_text) return UA_STATUSCODE_BADTYPEMISMATCH;
            const auto* s = static_cast<const UA_String*>(in.data);
            out = Value::Text(std::string(reinterpret_cast<const char*>(s->data), s->length));
            return UA_STATUSCODE_GOOD;
        }
        case kValueFloat64: {
            double v = 0;
            int64_t i = 0;
            // An integer, Boolean included, is widened to double; a UInt64 above int64 fails
            // IntegerOf, so here it is a type mismatch rather than out of range.
            if (is_real)
                v = RealOf(in);
            else if (IntegerOf(in, i))
                v = static_cast<double>(i);
            else
                return UA_STATUSCODE_BADTYPEMISMATCH;
            // NaN and infinities are refused; a Float widens to double exactly.
            if (!std::isfinite(v)) return UA_STATUSCODE_BADOUTOFRANGE;
            out = Value::Float64(v);
            return UA_STATUSCODE_GOOD;
        }
        case kValueInt32:
        case kValueInt64: {
            int64_t i = 0;
            if (!is_integer) return UA_STATUSCODE_BADTYPEMISMATCH;
            // The type test has passed, so false here can only mean a UInt64 beyond int64.
            if (!IntegerOf(in, i)) return UA_STATUSCODE_BADOUTOFRANGE;
            if (kind == kValueInt64) {
                out = Value::Int64(i);
                return UA_STATUSCODE_GOOD;
            }
            // Example: an Int64 of 3000000000 on an Int32 tag is out of range, while the same
            // number sent as UInt32 to a tag of kind none becomes Int64 and is accepted.
            if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
                return UA_STATUSCODE_BADOUTOFRANGE;
            out = Value::Int32(static_cast<int32_t>(i));
            return UA_STATUSCODE_GOOD;
        }
        default:
            return UA_STATUSCODE_BADTYPEMISMATCH;  // a byte block is never written
    }
}

}  // namespace kestrel
