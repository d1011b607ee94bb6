#pragma once
// IoWrite: the route by which a write that arrives on a northbound interface reaches the OPC item
// of its tag. Checks the tag, builds one IoWriteRequest whose answer goes to the requester's sink
// and hands it to the link of the tag's device, which owns it from then on.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class IWriteAnswerSink;
class CDbTag;
struct IoWriteRequest;

// The value record a channel prepares for one write.
struct IoWriteValue {
    int32_t kind = kValueNone;  // 1 int32, 2 double, 3 text, 4 byte block, 6 int64
    ValueNumber number{.i64 = 0};
    std::string text;             // kind 3, UTF-8
    std::vector<uint8_t> block;   // kind 4
    std::string correlation_key;  // HTTP: "%s;%s" batch id and command uuid
    int32_t answer_wanted = 0;    // HTTP: the command's "rsp"; carried only

    static IoWriteValue Int32(int32_t v) {
        IoWriteValue value;
        value.kind = kValueInt32;
        value.number.i32 = v;
        return value;
    }
    static IoWriteValue Double(double v) {
        IoWriteValue value;
        value.kind = kValueFloat64;
        value.number.f64 = v;
        return value;
    }
};

enum class IoWritePath {
    kModbus,  // checks the writable flag; log source "RMClient"
    kHttp,    // the HTTP channel checked writability earlier; log source "Http"
};

// IoWrite results; the integers are those the Modbus channel reports.
constexpr int32_t kIoWriteQueued = 0;
constexpr int32_t kIoWriteForbidden = -1;    // the tag's writable flag is clear
constexpr int32_t kIoWriteLinkStopped = -2;  // the tag's device has no running link

// Returns 0 when the request was queued on the link, kIoWriteForbidden or kIoWriteLinkStopped
// (logged at level 0, nothing queued). `unit` is the Modbus unit that received the write (the
// router's third number), null on the HTTP path.
int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, IoWriteValue value, IoWritePath path,
                const void* unit = nullptr);

// The remote monitor path: `request` is the record a client sent, decoded with its routers and
// carried fields. Checks the tag as the Modbus path does (log source "RMClient"); a queued
// request has its first router's kind set to kRouterRemoteMonitor whatever the client wrote, so
// it never reaches another requester's routing, and carries `originator` (the session number)
// and `requester` as its answer sink. The request must have a router; a refused one is freed.
int32_t IoWriteRemote(IWriteAnswerSink& requester, CDbTag& tag,
                      std::unique_ptr<IoWriteRequest> request, int64_t originator);

// "IoWrite failed. tag write forbidden." / "IoWrite failed. opc work stopped."; empty for others.
const char* IoWriteFailureText(int32_t result);

}  // namespace kestrel
