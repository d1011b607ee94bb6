#include "kestrel/write_route/io_writer.h"

#include <cstring>
#include <memory>

#include "kestrel/core/log.h"
#include "kestrel/tagdb/model.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

namespace {

IWriteQueue* RunningLink(const CDbTag& tag) {
    const CDbGroup* group = tag.group();
    if (group == nullptr) return nullptr;
    auto* device = static_cast<CDbDevice*>(group->owner);
    if (device == nullptr || !device->running || !device->link) return nullptr;
    return device->link->write_queue();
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

// The checks of every path: the writable flag (unless the requester checked it) and a running
// link. A refusal is logged with `source`.
int32_t CheckWrite(const CDbTag& tag, const char* source, bool check_writable, IWriteQueue*& link) {
    if (check_writable && (tag.flags & kTagWritable) == 0) {
        Log(0, source, IoWriteFailureText(kIoWriteForbidden));
        return kIoWriteForbidden;
    }
    link = RunningLink(tag);
    if (link == nullptr) {
        Log(0, source, IoWriteFailureText(kIoWriteLinkStopped));
        return kIoWriteLinkStopped;
    }
    return kIoWriteQueued;
}

int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, IoWriteValue value, IoWritePath path,
                const void* unit) {
    const char* source = path == IoWritePath::kModbus ? "RMClient" : "Http";
    IWriteQueue* link = nullptr;
    if (const int32_t refused = CheckWrite(tag, source, path == IoWritePath::kModbus, link))
        return refused;

    auto request = std::make_unique<IoWriteRequest>();
    CopyValue(std::move(value), *request);
    request->tag = &tag;
    IoRouter router;
    router.kind = path == IoWritePath::kModbus ? kRouterModbus : kRouterHttp;
    router.unit = reinterpret_cast<int64_t>(unit);
    router.target = reinterpret_cast<int64_t>(&requester);
    request->routers.push_back(std::move(router));
    request->answer_sink = &requester;
    link->QueueWrite(std::move(request));
    return kIoWriteQueued;
}

int32_t IoWriteRemote(IWriteAnswerSink& requester, CDbTag& tag,
                      std::unique_ptr<IoWriteRequest> request, int64_t originator) {
    IWriteQueue* link = nullptr;
    if (const int32_t refused = CheckWrite(tag, "RMClient", true, link)) return refused;
    if (!request || request->routers.empty()) return kIoWriteForbidden;
    request->routers.front().kind = kRouterRemoteMonitor;
    request->tag = &tag;
    request->answer_sink = &requester;
    request->originator = originator;
    link->QueueWrite(std::move(request));
    return kIoWriteQueued;
}

}  // namespace kestrel
