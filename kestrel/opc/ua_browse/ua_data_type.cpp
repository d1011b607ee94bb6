/*
 * Maps an OPC UA DataType NodeId to a VARIANT type code and an AccessLevel byte to the 1/2 rights
 * bits. Only the namespace-0 numeric ids listed here map to a type; every other id, including any
 * type not listed, becomes VT_VARIANT.
 */
#include "kestrel/opc/ua_browse/ua_data_type.h"

#include <open62541/types_generated.h>

#include "kestrel/opc/variant.h"

namespace kestrel {

uint16_t CanonicalTypeOfUa(const UA_NodeId& data_type) {
    // String, GUID and opaque ids, and ids in any other namespace, are not looked up.
    if (data_type.namespaceIndex != 0 || data_type.identifierType != UA_NODEIDTYPE_NUMERIC)
        return VT_VARIANT;
    switch (data_type.identifier.numeric) {
        case UA_NS0ID_BOOLEAN:
            return VT_BOOL;
        case UA_NS0ID_SBYTE:
            return VT_I1;
        case UA_NS0ID_BYTE:
            return VT_UI1;
        case UA_NS0ID_INT16:
            return VT_I2;
        case UA_NS0ID_UINT16:
            return VT_UI2;
        case UA_NS0ID_INT32:
        case UA_NS0ID_ENUMERATION:
            return VT_I4;
        case UA_NS0ID_UINT32:
            return VT_UI4;
        case UA_NS0ID_INT64:
            return VT_I8;
        case UA_NS0ID_UINT64:
            return VT_UI8;
        case UA_NS0ID_FLOAT:
            return VT_R4;
        case UA_NS0ID_DOUBLE:
        case UA_NS0ID_NUMBER:
        case UA_NS0ID_DURATION:
            return VT_R8;
        case UA_NS0ID_DATETIME:
        case UA_NS0ID_UTCTIME:
            return VT_DATE;
        case UA_NS0ID_STRING:
        case UA_NS0ID_LOCALIZEDTEXT:
        case UA_NS0ID_LOCALEID:
            return VT_BSTR;
        default:
            return VT_VARIANT;
    }
}

// Other AccessLevel bits are ignored. Example: read plus write gives 3, and write alone gives 2.
uint16_t AccessRightsOfUa(UA_Byte access_level) {
    uint16_t rights = 0;
    if (access_level & UA_ACCESSLEVELMASK_READ) rights |= 1;
    if (access_level & UA_ACCESSLEVELMASK_WRITE) rights |= 2;
    return rights;
}

}  // namespace kestrel
