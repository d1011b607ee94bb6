#pragma once
// The OPC UA wire forms of a tag value: a received Variant as a Value, a Value as the Variant a
// write sends, and a status code as the OPC quality word the rest of the gateway keeps. Pure
// functions; the write forms are the same ones DA writes use.
#include <open62541/types.h>

#include <cstdint>
#include <string>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// Scalars of the integer types, Boolean and the reals become numbers (UInt32 keeps its bits in
// an int32 and UInt64 in an int64, as DA's unsigned types do); String, LocalizedText, DateTime
// (UTC "YYYY-MM-DD hh:mm:ss.mmm") and ByteString (hex) become texts; an empty Variant is 0; an
// array or another type is its element count and type name as text.
void UaVariantToValue(const UA_Variant& v, Value& out);

// Fills `out` (cleared first, owned by the caller) with `value` in the builtin type `type`
// through the write forms. UA_STATUSCODE_BADTYPEMISMATCH for a type no write form serves.
UA_StatusCode ValueToUaVariant(const Value& value, const UA_DataType* type, UA_Variant& out);

// The OPC quality word of a status code:
//   Good 0xC0, GoodLocalOverride 0xD8;
//   Uncertain 0x40, UncertainLastUsableValue 0x44, UncertainSensorNotAccurate 0x50,
//   UncertainEngineeringUnitsExceeded 0x54, UncertainSubNormal 0x58;
//   Bad 0x00, BadConfigurationError / BadNodeIdUnknown / BadNodeIdInvalid 0x04,
//   BadNotConnected 0x08, BadDeviceFailure 0x0C, BadSensorFailure 0x10,
//   BadNoCommunication / BadCommunicationError 0x18, BadOutOfService 0x1C,
//   BadWaitingForInitialData 0x20.
uint16_t UaStatusToQuality(UA_StatusCode status);

// The status code as written in log lines and write answers: its name and hexadecimal number.
std::string UaStatusText(UA_StatusCode status);

}  // namespace kestrel
