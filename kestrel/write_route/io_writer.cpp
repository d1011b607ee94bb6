#include "kestrel/write_route/io_writer.h"

#include <memory>

#include "kestrel/core/log.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/write_tally.h"

namespace kestrel {

namespace {

const CDbDevice* DeviceOf(const CDbTag& tag) {
    const CDbGroup* group = tag.group();
    return group == nullptr ? nullptr : static_cast<const CDbDevice*>(group->owner);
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
    if (request)
        TallyWrite(request->tag, request->answer_sink,
                   request->result == 0 ? WriteOutcome::kOk : WriteOutcome::kFailed);
    if (request && request->answer_sink)
        request->answer_sink->DeliverWriteAnswer(std::move(request));
}

// Every path: the writable flag (unless the requester checked it earlier), then the device's
// running link. The link may be stopped by the main thread at any moment, so the device hands
// out its queue only under the lock its stop takes. A refusal is logged with the path's source.
int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, Value value, IoWritePath path,
                uint64_t ticket) {
    const char* source = path == IoWritePath::kHttp    ? "Http"
                         : path == IoWritePath::kOpcUa ? "OpcUa"
                         : path == IoWritePath::kMqtt  ? "Mqtt"
                                                       : "RMClient";
    if (path != IoWritePath::kHttp && (tag.flags & kTagWritable) == 0) {
        Log(kLogInfo, source, IoWriteFailureText(kIoWriteForbidden));
        TallyWrite(&tag, &requester, WriteOutcome::kRefused);
        return kIoWriteForbidden;
    }
    auto request = std::make_unique<IoWriteRequest>();
    request->tag = &tag;
    request->value = std::move(value);
    request->answer_sink = &requester;
    request->ticket = ticket;
    const CDbDevice* device = DeviceOf(tag);
    if (device == nullptr || !device->WithWriteQueue([&](IWriteQueue& queue) {
            queue.QueueWrite(std::move(request));
        })) {
        Log(kLogInfo, source, IoWriteFailureText(kIoWriteLinkStopped));
        TallyWrite(&tag, &requester, WriteOutcome::kFailed);
        return kIoWriteLinkStopped;
    }
    return kIoWriteQueued;
}

}  // namespace kestrel
