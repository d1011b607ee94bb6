#include "kestrel/write_route/io_writer.h"

#include <cstring>
#include <memory>

#include "kestrel/core/log.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

namespace {

const CDbDevice* DeviceOf(const CDbTag& tag) {
    const CDbGroup* group = tag.group();
    return group == nullptr ? nullptr : static_cast<const CDbDevice*>(group->owner);
}

void CopyValue(IoWriteValue&& value, IoWriteRequest& request) {
    switch (value.kind) {
        case kValueInt32:
            request.SetInt32(value.number.i32);
            break;
        case kValueFloat64:
            request.SetDouble(value.number.f64);
            break;
        case kValueInt64:
            request.SetInt64(value.number.i64);
            break;
        default:
            std::memset(request.value, 0, sizeof request.value);
            request.value_kind = value.kind;
            break;
    }
    request.text_value = std::move(value.text);
    request.block = std::move(value.block);
    request.correlation_key = std::move(value.correlation_key);
    request.answer_wanted = value.answer_wanted;
}

}  // namespace

const char* IoWriteFailureText(int32_t result) {
    switch (result) {
        case kIoWriteForbidden:
            return "IoWrite failed. tag write forbidden.";
        case kIoWriteLinkStopped:
            return "IoWrite failed. opc work stopped.";
        default:
            return "";
    }
}

void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) {
    if (request && request->answer_sink)
        request->answer_sink->DeliverWriteAnswer(std::move(request));
}

// Every path: the writable flag (unless the requester checked it earlier), then the device's
// running link. The link may be stopped by the main thread at any moment, so the device hands
// out its queue only under the lock its stop takes. A refusal is logged with `source`.
int32_t CheckAndQueue(const CDbTag& tag, const char* source, bool check_writable,
                      std::unique_ptr<IoWriteRequest> request) {
    if (check_writable && (tag.flags & kTagWritable) == 0) {
        Log(kLogInfo, source, IoWriteFailureText(kIoWriteForbidden));
        return kIoWriteForbidden;
    }
    const CDbDevice* device = DeviceOf(tag);
    if (device == nullptr || !device->WithWriteQueue([&](IWriteQueue& queue) {
            queue.QueueWrite(std::move(request));
        })) {
        Log(kLogInfo, source, IoWriteFailureText(kIoWriteLinkStopped));
        return kIoWriteLinkStopped;
    }
    return kIoWriteQueued;
}

int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, IoWriteValue value, IoWritePath path,
                const void* unit) {
    auto request = std::make_unique<IoWriteRequest>();
    CopyValue(std::move(value), *request);
    request->tag = &tag;
    IoRouter router;
    router.kind = path == IoWritePath::kModbus ? kRouterModbus : kRouterHttp;
    router.unit = reinterpret_cast<int64_t>(unit);
    router.target = reinterpret_cast<int64_t>(&requester);
    request->routers.push_back(std::move(router));
    request->answer_sink = &requester;
    const bool modbus = path == IoWritePath::kModbus;
    return CheckAndQueue(tag, modbus ? "RMClient" : "Http", modbus, std::move(request));
}

int32_t IoWriteRemote(IWriteAnswerSink& requester, CDbTag& tag,
                      std::unique_ptr<IoWriteRequest> request, int64_t originator) {
    if (!request || request->routers.empty()) return kIoWriteForbidden;
    request->routers.front().kind = kRouterRemoteMonitor;
    request->tag = &tag;
    request->answer_sink = &requester;
    request->originator = originator;
    return CheckAndQueue(tag, "RMClient", true, std::move(request));
}

}  // namespace kestrel
