#pragma once
// Result codes of the OPC layer. They keep the 32-bit values the OPC servers and the gateway's
// logs use ("%08X"), so a code read in a log means the same thing on every platform.
#include <cstdint>
#include <string>

namespace kestrel {

using HRESULT = int32_t;

constexpr HRESULT MakeHr(uint32_t bits) {
    return static_cast<HRESULT>(bits);
}
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002);
constexpr HRESULT E_POINTER = MakeHr(0x80004003);
constexpr HRESULT E_ABORT = MakeHr(0x80004004);
constexpr HRESULT E_FAIL = MakeHr(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057);

// Class registry and object creation.
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110);
constexpr HRESULT CO_E_CLASSSTRING = MakeHr(0x800401F3);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHr(0x80080005);
constexpr HRESULT CO_S_NOTALLINTERFACES = MakeHr(0x00080012);

// Calls that cross to another party.
constexpr HRESULT RPC_E_CALL_REJECTED = MakeHr(0x80010001);
constexpr HRESULT RPC_E_SERVERFAULT = MakeHr(0x80010105);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHr(0x80010108);
constexpr HRESULT RPC_E_TOO_LATE = MakeHr(0x80010119);
constexpr HRESULT RPC_E_TIMEOUT = MakeHr(0x8001011F);
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR =
    MakeHr(0x800706BA);  // "The RPC server is unavailable."
constexpr HRESULT RPC_S_CALL_FAILED_HR = MakeHr(0x800706BE);

// Connection points.
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHr(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHr(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHr(0x80040202);
constexpr HRESULT CONNECT_E_OVERRIDDEN = MakeHr(0x80040203);

// OPC Data Access.
constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHr(0xC0040001);
constexpr HRESULT OPC_E_BADTYPE = MakeHr(0xC0040004);
constexpr HRESULT OPC_E_PUBLIC = MakeHr(0xC0040005);
constexpr HRESULT OPC_E_BADRIGHTS = MakeHr(0xC0040006);
constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHr(0xC0040007);
constexpr HRESULT OPC_E_INVALIDITEMID = MakeHr(0xC0040008);
constexpr HRESULT OPC_E_INVALIDFILTER = MakeHr(0xC0040009);
constexpr HRESULT OPC_E_UNKNOWNPATH = MakeHr(0xC004000A);
constexpr HRESULT OPC_E_RANGE = MakeHr(0xC004000B);
constexpr HRESULT OPC_E_DUPLICATENAME = MakeHr(0xC004000C);
constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHr(0x0004000D);
constexpr HRESULT OPC_S_CLAMP = MakeHr(0x0004000E);
constexpr HRESULT OPC_S_INUSE = MakeHr(0x0004000F);
constexpr HRESULT OPC_E_INVALIDCONFIGFILE = MakeHr(0xC0040010);
constexpr HRESULT OPC_E_NOTFOUND = MakeHr(0xC0040011);
constexpr HRESULT OPC_E_INVALID_PID = MakeHr(0xC0040203);

// OPC Alarms and Events.
constexpr HRESULT OPC_S_ALREADYACKED = MakeHr(0x00040200);
constexpr HRESULT OPC_E_INVALIDTIME = MakeHr(0xC0040204);

// The system's message text for a code, without line breaks; empty when there is none.
std::string HresultMessage(HRESULT hr);
// error_text: the prefix, a space and the system's text for the code (the prefix alone when
// the system has none).
std::string error_text(const std::string& prefix, HRESULT code);

}  // namespace kestrel
