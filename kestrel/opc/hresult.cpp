/*
 * Maps the result codes declared in hresult.h to fixed English message texts, so logs read the
 * same on every platform, and builds log lines from a prefix and that text. HresultMessage is a
 * plain switch and asks the system nothing. A code it does not list, such as
 * CO_S_NOTALLINTERFACES, yields an empty string, and error_text then falls back to the prefix
 * alone.
 */
#include "kestrel/opc/hresult.h"

namespace kestrel {

std::string HresultMessage(HRESULT hr) {
    // Each case returns a fixed literal. The switch is on the signed 32-bit value, so success
    // codes and failure codes share one table, and the compiler rejects a case whose value is
    // already listed.
    switch (hr) {
        case S_OK:
            return "The operation completed successfully.";
        case S_FALSE:
            return "Incorrect function.";
        case E_NOTIMPL:
            return "Not implemented";
        case E_NOINTERFACE:
            return "No such interface supported";
        case E_POINTER:
            return "Invalid pointer";
        case E_ABORT:
            return "Operation aborted";
        case E_FAIL:
            return "Unspecified error";
        case E_UNEXPECTED:
            return "Catastrophic failure";
        case E_ACCESSDENIED:
            return "Access is denied.";
        case E_OUTOFMEMORY:
            return "Not enough memory resources are available to complete this operation.";
        case E_INVALIDARG:
            return "The parameter is incorrect.";
        case REGDB_E_CLASSNOTREG:
            return "Class not registered";
        case CLASS_E_NOAGGREGATION:
            return "Class does not support aggregation (or class object is remote)";
        case CO_E_CLASSSTRING:
            return "Invalid class string";
        case CO_E_SERVER_EXEC_FAILURE:
            return "Server execution failed";
        case RPC_E_CALL_REJECTED:
            return "Call was rejected by callee.";
        case RPC_E_SERVERFAULT:
            return "The server threw an exception.";
        case RPC_E_DISCONNECTED:
            return "The object invoked has disconnected from its clients.";
        case RPC_E_TOO_LATE:
            // Two literals joined by the compiler into one line, keeping the text free of line
            // breaks.
            return "Security must be initialized before any interfaces are marshalled or "
                   "unmarshalled. It cannot be changed once initialized.";
        case RPC_E_TIMEOUT:
            return "This operation returned because the timeout period expired.";
        case RPC_S_SERVER_UNAVAILABLE_HR:
            return "The RPC server is unavailable.";
        case RPC_S_CALL_FAILED_HR:
            return "The remote procedure call failed.";
        case CONNECT_E_NOCONNECTION:
            return "No connection for this connection ID";
        case CONNECT_E_ADVISELIMIT:
            return "The connection point has reached its limit of connections";
        case CONNECT_E_CANNOTCONNECT:
            return "The sink does not support the interface required by this connection point";
        case CONNECT_E_OVERRIDDEN:
            return "The connection point has been overridden";
        // OPC DA codes sit in the same switch as the system codes; each new code needs its own
        // case here, or it prints as the bare prefix.
        case OPC_E_INVALIDHANDLE:
            return "The value of the handle is invalid.";
        case OPC_E_BADTYPE:
            return "The server cannot convert the data between the requested data type and the "
                   "canonical data type.";
        case OPC_E_PUBLIC:
            return "The requested operation cannot be done on a public group.";
        case OPC_E_BADRIGHTS:
            return "The item's access rights do not allow the operation.";
        case OPC_E_UNKNOWNITEMID:
            return "The item is no longer available in the server address space.";
        case OPC_E_INVALIDITEMID:
            return "The item definition does not conform to the server's syntax.";
        case OPC_E_INVALIDFILTER:
            return "The filter string is not valid.";
        case OPC_E_UNKNOWNPATH:
            return "The item's access path is not known to the server.";
        case OPC_E_RANGE:
            return "The value is out of range.";
        case OPC_E_DUPLICATENAME:
            return "Duplicate name not allowed.";
        // Success codes have texts too, so a partial success can be logged through error_text.
        case OPC_S_UNSUPPORTEDRATE:
            return "The server does not support the requested data rate but will use the closest "
                   "available rate.";
        case OPC_S_CLAMP:
            return "A value passed to write was accepted but the output was clamped.";
        case OPC_S_INUSE:
            return "The operation cannot be performed because the object is being referenced.";
        case OPC_E_INVALIDCONFIGFILE:
            return "The server's configuration file is an invalid format.";
        case OPC_E_NOTFOUND:
            return "The requested object was not found.";
        case OPC_E_INVALID_PID:
            return "The specified property ID is not valid for the item.";
        case OPC_S_ALREADYACKED:
            return "The condition has already been acknowledged.";
        case OPC_E_INVALIDTIME:
            return "The time does not match the latest active time.";
        // Unlisted codes give empty text, which error_text tests for.
        default:
            return {};
    }
}

// Example: error_text("Info:", E_ACCESSDENIED) gives "Info: Access is denied.", while
// error_text("Info:", CO_S_NOTALLINTERFACES) gives "Info:" alone.
std::string error_text(const std::string& prefix, HRESULT code) {
    const std::string text = HresultMessage(code);
    // The space is added only when there is text, so a missing message leaves no trailing blank.
    return text.empty() ? prefix : prefix + " " + text;
}

}  // namespace kestrel
