#pragma once
// IoWrite: the route by which a write that arrives on a northbound interface reaches the OPC item
// of its tag. Checks the tag, builds one IoWriteRequest whose answer goes to the requester's sink
// and hands it to the link of the tag's device, which owns it from then on.
#include <cstdint>
#include <string>

#include "kestrel/tagdb/tag_value.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class IWriteAnswerSink;
class CDbTag;
struct ChannelAccess;

enum class IoWritePath {
    kModbus,         // checks the writable flag; log source "RMClient"
    kHttp,           // the HTTP channel checked writability earlier; log source "Http"
    kRemoteMonitor,  // checks the writable flag; log source "RMClient"
    kOpcUa,          // checks the writable flag; log source "OpcUa"
    kMqtt,           // checks the writable flag; log source "Mqtt"
};

// IoWrite results; the integers are those the Modbus channel reports.
constexpr int32_t kIoWriteQueued = 0;
constexpr int32_t kIoWriteForbidden = -1;     // the tag's writable flag is clear
constexpr int32_t kIoWriteLinkStopped = -2;   // the tag's device has no running link
constexpr int32_t kIoWriteReadOnly = -3;      // the channel is read-only
constexpr int32_t kIoWriteNotInList = -4;     // the tag is not in the channel's write list
constexpr int32_t kIoWriteUnauthorised = -5;  // the client's credentials do not allow writing

// True for the refusals of a channel's access settings (kIoWriteReadOnly, kIoWriteNotInList).
bool IsAccessRefusal(int32_t result);

// Who asks, what they last saw of the tag and what their channel allows: the access decision
// and the audit record.
struct WriteAsk {
    WriteOrigin origin;
    Value old_value;                        // kind 0 when the requester keeps none
    const ChannelAccess* access = nullptr;  // null: no limits
};

// Returns kIoWriteQueued when the request was queued on the link, kIoWriteForbidden or
// kIoWriteLinkStopped (logged at level 0, nothing queued). The answer comes to `requester`
// carrying `ticket`, the requester's own key to whatever it keeps about the write.
// Every write leaves one audit record: a refusal here, a queued write when its answer is
// delivered. Before the writable flag, the channel's access decides (kIoWriteReadOnly,
// kIoWriteNotInList, logged at level 0 like the others).
int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, Value value, IoWritePath path,
                uint64_t ticket, WriteAsk ask);
int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, Value value, IoWritePath path,
                uint64_t ticket = 0);

// The tag's "device.group.tag".
std::string TagPathName(const CDbTag& tag);

// "IoWrite failed. tag write forbidden." / "IoWrite failed. opc work stopped." /
// "IoWrite failed. channel is read-only." / "IoWrite failed. tag not in the channel's write
// list."; empty for others.
const char* IoWriteFailureText(int32_t result);

}  // namespace kestrel
