/*
 * Translates between open62541 variants and the gateway's Value, turns UA status codes into OPC
 * quality words, and formats status codes for logs and write answers. UaVariantToValue picks the C
 * type to read from the variant's type kind and stores a number or a text; ValueToUaVariant goes
 * the other way through the tag database's write forms into a variant it fills itself. The status
 * helpers are independent of both and keep no state.
 */
#include "kestrel/opc/ua_link/ua_value.h"

#include <open62541/statuscodes.h>

#include <cinttypes>

#include "common/format.h"
#include "kestrel/tagdb/value_forms.h"

namespace kestrel {

namespace {

template <class T>
T ScalarOf(const UA_Variant& v) {
    // No type check: each caller picks T from v.type->typeKind, so T must match the stored scalar.
    return *static_cast<const T*>(v.data);
}

std::string DateTimeText(UA_DateTime t) {
    const UA_DateTimeStruct s = UA_DateTime_toStruct(t);
    return FormatText("%04u-%02u-%02u %02u:%02u:%02u.%03u", s.year, s.month, s.day, s.hour, s.min,
                      s.sec, s.milliSec);
}

std::string HexText(const UA_ByteString& b) {
    // Upper-case digits, two per byte, high nibble first: the bytes 0x0F 0xA0 give "0FA0", and an
    // empty ByteString gives "".
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(b.length * 2);
    for (size_t i = 0; i < b.length; ++i) {
        out.push_back(kDigits[b.data[i] >> 4]);
        out.push_back(kDigits[b.data[i] & 0x0F]);
    }
    return out;
}

void SetInt32(Value& out, int32_t v) {
    // Zeroing i64 before setting i32 leaves nothing of an earlier value in the 64-bit member.
    out.number.i64 = 0;
    out.number.i32 = v;
    out.kind = kValueInt32;
}

}  // namespace

void UaVariantToValue(const UA_Variant& v, Value& out) {
    // Every path below sets kind, and the 64-bit member starts at zero whichever branch runs.
    out.number.i64 = 0;
    // A Variant with no type or no data reads as the int32 0, not as a text.
    if (v.type == nullptr || v.data == nullptr) {
        SetInt32(out, 0);
        return;
    }
    if (!UA_Variant_isScalar(&v)) {
        // An array is not converted element by element; three doubles give "(3) Double".
        out.text = FormatText("(%zu) %s", v.arrayLength, v.type->typeName);
        out.kind = kValueText;
        return;
    }
    switch (v.type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN:
            return SetInt32(out, ScalarOf<UA_Boolean>(v) ? 1 : 0);
        case UA_DATATYPEKIND_SBYTE:
            return SetInt32(out, ScalarOf<UA_SByte>(v));
        case UA_DATATYPEKIND_BYTE:
            return SetInt32(out, ScalarOf<UA_Byte>(v));
        case UA_DATATYPEKIND_INT16:
            return SetInt32(out, ScalarOf<UA_Int16>(v));
        case UA_DATATYPEKIND_UINT16:
            return SetInt32(out, ScalarOf<UA_UInt16>(v));
        case UA_DATATYPEKIND_INT32:
        // An enumeration is read as its Int32 value.
        case UA_DATATYPEKIND_ENUM:
            return SetInt32(out, ScalarOf<UA_Int32>(v));
        case UA_DATATYPEKIND_UINT32:
            // The bits are kept, so 4294967295 reads back as -1.
            return SetInt32(out, static_cast<int32_t>(ScalarOf<UA_UInt32>(v)));
        case UA_DATATYPEKIND_INT64:
            out.number.i64 = ScalarOf<UA_Int64>(v);
            out.kind = kValueInt64;
            return;
        case UA_DATATYPEKIND_UINT64:
            // As with UInt32, values above INT64_MAX come out negative.
            out.number.i64 = static_cast<int64_t>(ScalarOf<UA_UInt64>(v));
            out.kind = kValueInt64;
            return;
        case UA_DATATYPEKIND_FLOAT:
            out.number.f64 = ScalarOf<UA_Float>(v);
            out.kind = kValueFloat64;
            return;
        case UA_DATATYPEKIND_DOUBLE:
            out.number.f64 = ScalarOf<UA_Double>(v);
            out.kind = kValueFloat64;
            return;
        case UA_DATATYPEKIND_STRING: {
            const auto& s = ScalarOf<UA_String>(v);
            out.text.assign(reinterpret_cast<const char*>(s.data), s.length);
            out.kind = kValueText;
            return;
        }
        case UA_DATATYPEKIND_LOCALIZEDTEXT: {
            // Only the text of a LocalizedText is kept; its locale is dropped.
            const auto& s = ScalarOf<UA_LocalizedText>(v).text;
            out.text.assign(reinterpret_cast<const char*>(s.data), s.length);
            out.kind = kValueText;
            return;
        }
        case UA_DATATYPEKIND_DATETIME:
            out.text = DateTimeText(ScalarOf<UA_DateTime>(v));
            out.kind = kValueText;
            return;
        case UA_DATATYPEKIND_BYTESTRING:
            out.text = HexText(ScalarOf<UA_ByteString>(v));
            out.kind = kValueText;
            return;
        default:
            // Any other scalar type, such as a Guid, becomes just its type name.
            out.text = v.type->typeName;
            out.kind = kValueText;
            return;
    }
}

UA_StatusCode ValueToUaVariant(const Value& value, const UA_DataType* type, UA_Variant& out) {
    // Clearing first means `out` must already be an initialised or cleared Variant; on every
    // failure return it stays empty.
    UA_Variant_clear(&out);
    // A null type comes from an item whose own type is also unknown; bytes and empty values have
    // no write form here.
    if (type == nullptr || value.kind == kValueBytes || value.kind == kValueNone)
        return UA_STATUSCODE_BADTYPEMISMATCH;
    // setScalarCopy copies the local scalar into `out`, so the temporary may end when the lambda
    // returns.
    auto set = [&](auto scalar) { return UA_Variant_setScalarCopy(&out, &scalar, type); };
    const bool is64 = value.kind == kValueInt64;
    switch (type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN:
            // Any non-zero integer form writes true, so 2 writes true and 0 writes false.
            return set(static_cast<UA_Boolean>(IntegerForm(value) != 0));
        case UA_DATATYPEKIND_SBYTE:
            return set(static_cast<UA_SByte>(IntegerForm(value)));
        case UA_DATATYPEKIND_BYTE:
            return set(static_cast<UA_Byte>(IntegerForm(value)));
        case UA_DATATYPEKIND_INT16:
            return set(static_cast<UA_Int16>(IntegerForm(value)));
        case UA_DATATYPEKIND_UINT16:
            return set(static_cast<UA_UInt16>(IntegerForm(value)));
        case UA_DATATYPEKIND_INT32:
            return set(static_cast<UA_Int32>(IntegerForm(value)));
        case UA_DATATYPEKIND_UINT32:
            return set(static_cast<UA_UInt32>(IntegerForm(value)));
        // 64-bit items take the whole integer; a text or real goes through the 64-bit form.
        case UA_DATATYPEKIND_INT64:
            return set(static_cast<UA_Int64>(Int64Form(value)));
        case UA_DATATYPEKIND_UINT64:
            return set(static_cast<UA_UInt64>(Int64Form(value)));
        case UA_DATATYPEKIND_FLOAT:
            return set(static_cast<UA_Float>(is64 ? 0.0 : WriteRealForm(value)));
        case UA_DATATYPEKIND_DOUBLE:
            return set(static_cast<UA_Double>(is64 ? 0.0 : WriteRealForm(value)));
        case UA_DATATYPEKIND_STRING: {
            const std::string text = WriteTextForm(value);
            // The UA_String only points at text's bytes; setScalarCopy copies them into `out`
            // before text goes out of scope.
            UA_String s{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
            return UA_Variant_setScalarCopy(&out, &s, type);
        }
        default:
            return UA_STATUSCODE_BADTYPEMISMATCH;
    }
}

uint16_t UaStatusToQuality(UA_StatusCode status) {
    // Exact codes are checked first; only codes not listed fall through to the severity test.
    switch (status) {
        case UA_STATUSCODE_GOODLOCALOVERRIDE:
            return 0xD8;
        case UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE:
            return 0x44;
        case UA_STATUSCODE_UNCERTAINSENSORNOTACCURATE:
            return 0x50;
        case UA_STATUSCODE_UNCERTAINENGINEERINGUNITSEXCEEDED:
            return 0x54;
        case UA_STATUSCODE_UNCERTAINSUBNORMAL:
            return 0x58;
        case UA_STATUSCODE_BADCONFIGURATIONERROR:
        case UA_STATUSCODE_BADNODEIDUNKNOWN:
        case UA_STATUSCODE_BADNODEIDINVALID:
            return 0x04;
        case UA_STATUSCODE_BADNOTCONNECTED:
            return 0x08;
        case UA_STATUSCODE_BADDEVICEFAILURE:
            return 0x0C;
        case UA_STATUSCODE_BADSENSORFAILURE:
            return 0x10;
        case UA_STATUSCODE_BADNOCOMMUNICATION:
        case UA_STATUSCODE_BADCOMMUNICATIONERROR:
            return 0x18;
        case UA_STATUSCODE_BADOUTOFSERVICE:
            return 0x1C;
        case UA_STATUSCODE_BADWAITINGFORINITIALDATA:
            return 0x20;
        default:
            break;
    }
    // The severity bits: 00 good, 01 uncertain, 10 and 11 bad.
    switch (status >> 30) {
        // The top two bits give the severity: BadTimeout 0x800A0000 shifted right by 30 is 2,
        // giving 0x00, while an uncertain code 0x40000000 gives 1 and 0x40.
        case 0:
            return 0xC0;
        case 1:
            return 0x40;
        default:
            return 0x00;
    }
}

std::string UaStatusText(UA_StatusCode status) {
    // BadTimeout is written as "BadTimeout (800A0000)": the name, then eight upper-case hex
    // digits.
    return FormatText("%s (%08X)", UA_StatusCode_name(status), static_cast<unsigned>(status));
}

}  // namespace kestrel
