#pragma once
// The OPC UA wire form of a tag value, built on the value forms: a tag's value as a DataValue
// (value, StatusCode from the quality, the OPC source time stamp), the DataType of a value kind,
// and a client's written Variant as the Value of a write. Pure functions.
#include <open62541/types.h>

#include <cstdint>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// The DataType a tag of `kind` serves (namespace 0); BaseDataType while the kind is unknown.
UA_NodeId UaDataTypeOfKind(uint8_t kind);
// The value kind of a VARTYPE a tag asks its server for; kValueNone for 0 or another type.
uint8_t ValueKindOfRequestedType(uint16_t vartype);

// Good, Uncertain or Bad; a tag that has had no value yet is BadWaitingForInitialData.
UA_StatusCode UaStatusOfQuality(uint8_t quality_class);

// The UTC time of the tag's time stamp: the gateway keeps the UTC calendar read on the local
// clock and shifted by the device's time bias; this undoes both. 0 when the tag has none.
UA_DateTime UaSourceTime(const TagValue& value, int32_t bias_sec);

// `out` (cleared first, owned by the caller) as the value, its status and source time stamp.
void FillUaDataValue(const TagValue& value, int32_t bias_sec, UA_DataValue& out);

// The Value a client's write of `in` means for a tag of `kind` (kValueNone: whatever the
// client sent). Good, BadTypeMismatch for a type the tag cannot take, BadOutOfRange for an
// integer that does not fit or a real that is not finite.
UA_StatusCode WriteValueFromUa(const UA_Variant& in, uint8_t kind, Value& out);

}  // namespace kestrel
