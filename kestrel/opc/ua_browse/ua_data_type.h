#pragma once
// How an OPC UA variable's attributes read at edit time become the leaf fields the tag selection
// window shows and the tag keeps: the DataType as the canonical type (the tag's point kind
// follows from it as for a DA item) and the AccessLevel as the access rights.
#include <open62541/types.h>

#include <cstdint>

namespace kestrel {

// The canonical type of a variable of `data_type`: its built-in type where the stack knows one
// (Enumeration and its subtypes are Int32, Number and its subtypes Double), else VT_VARIANT.
uint16_t CanonicalTypeOfUa(const UA_NodeId& data_type);
// 1 readable, 2 writable, 3 both, from the AccessLevel bits CurrentRead and CurrentWrite.
uint16_t AccessRightsOfUa(UA_Byte access_level);

}  // namespace kestrel
