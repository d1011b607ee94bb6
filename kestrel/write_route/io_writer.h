#pragma once
// IoWrite: the route by which a write that arrives on a northbound interface reaches the OPC item
// of its tag. Checks the tag, builds one IoWriteRequest whose answer goes to the requester's sink
// and hands it to the link of the tag's device, which owns it from then on.
#include <cstdint>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class IWriteAnswerSink;
class CDbTag;

enum class IoWritePath {
    kModbus,         // checks the writable flag; log source "RMClient"
    kHttp,           // the HTTP channel checked writability earlier; log source "Http"
    kRemoteMonitor,  // checks the writable flag; log source "RMClient"
    kOpcUa,          // checks the writable flag; log source "OpcUa"
    kMqtt,           // checks the writable flag; log source "Mqtt"
};

// IoWrite results; the integers are those the Modbus channel reports.
constexpr int32_t kIoWriteQueued = 0;
constexpr int32_t kIoWriteForbidden = -1;    // the tag's writable flag is clear
constexpr int32_t kIoWriteLinkStopped = -2;  // the tag's device has no running link

// Returns kIoWriteQueued when the request was queued on the link, kIoWriteForbidden or
// kIoWriteLinkStopped (logged at level 0, nothing queued). The answer comes to `requester`
// carrying `ticket`, the requester's own key to whatever it keeps about the write.
int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, Value value, IoWritePath path,
                uint64_t ticket = 0);

// "IoWrite failed. tag write forbidden." / "IoWrite failed. opc work stopped."; empty for others.
const char* IoWriteFailureText(int32_t result);

}  // namespace kestrel
