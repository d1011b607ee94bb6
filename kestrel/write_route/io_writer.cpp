/*
 * Routes a northbound write to its tag's device link and keeps every attempt accounted for.
 * IoWrite builds one IoWriteRequest and refuses it on channel access, on the writable flag or on a
 * stopped link. It then either moves the request into the device's write queue or audits, tallies
 * and logs the refusal itself. A queued request comes back through DeliverWriteAnswer, which
 * audits and tallies it before passing it to the requester's sink, so each write is audited once,
 * on one of the two routes.
 */
#include "kestrel/write_route/io_writer.h"

#include <memory>

#include "kestrel/core/log.h"
#include "kestrel/project/channel_access.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/write_audit.h"
#include "kestrel/write_route/write_tally.h"

namespace kestrel {

namespace {

// Treats the group's owner as the tag's device; the result is null when the tag has no group.
const CDbDevice* DeviceOf(const CDbTag& tag) {
    const CDbGroup* group = tag.group();
    return group == nullptr ? nullptr : static_cast<const CDbDevice*>(group->owner);
}

}  // namespace

// Returns "" for kIoWriteQueued and for any code not listed.
const char* IoWriteFailureText(int32_t result) {
    switch (result) {
        case kIoWriteForbidden:
            return "IoWrite failed. tag write forbidden.";
        case kIoWriteLinkStopped:
            return "IoWrite failed. opc work stopped.";
        case kIoWriteReadOnly:
            return "IoWrite failed. channel is read-only.";
        case kIoWriteNotInList:
            return "IoWrite failed. tag not in the channel's write list.";
        case kIoWriteUnauthorised:
            return "IoWrite failed. not authorised to write.";
        default:
            return "";
    }
}

bool IsAccessRefusal(int32_t result) {
    return result == kIoWriteReadOnly || result == kIoWriteNotInList;
}

// Falls back to the bare tag name when the tag has no group or device; tag "t" in group "g" of
// device "plc1" gives "plc1.g.t".
std::string TagPathName(const CDbTag& tag) {
    const CDbGroup* group = tag.group();
    const CDbDevice* device = DeviceOf(tag);
    if (group == nullptr || device == nullptr) return tag.name;
    return device->name + "." + group->name + "." + tag.name;
}

void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) {
    // Audit and tally come first, because the request is moved into the sink below and cannot be
    // read afterwards.
    if (request) {
        AuditWriteAnswer(*request);
        TallyWrite(request->tag, request->answer_sink,
                   request->result == 0 ? WriteOutcome::kOk : WriteOutcome::kFailed);
    }
    // A request with no sink is freed when `request` goes out of scope.
    if (request && request->answer_sink)
        request->answer_sink->DeliverWriteAnswer(std::move(request));
}

int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, Value value, IoWritePath path,
                uint64_t ticket) {
    // This overload has no origin, no old value and no access limits.
    return IoWrite(requester, tag, std::move(value), path, ticket, WriteAsk{});
}

// Every path: the channel's access, the writable flag (unless the requester checked it earlier),
// then the device's running link. The link may be stopped by the main thread at any moment, so
// the device hands out its queue only under the lock its stop takes. A refusal is logged with
// the path's source and audited at once; a queued write is audited when its answer comes.
int32_t IoWrite(IWriteAnswerSink& requester, CDbTag& tag, Value value, IoWritePath path,
                uint64_t ticket, WriteAsk ask) {
    // kModbus and kRemoteMonitor both fall through to "RMClient".
    const char* source = path == IoWritePath::kHttp    ? "Http"
                         : path == IoWritePath::kOpcUa ? "OpcUa"
                         : path == IoWritePath::kMqtt  ? "Mqtt"
                                                       : "RMClient";
    auto request = std::make_unique<IoWriteRequest>();
    request->tag = &tag;
    request->value = std::move(value);
    request->answer_sink = &requester;
    request->ticket = ticket;
    request->origin = std::move(ask.origin);
    request->tag_name = TagPathName(tag);
    request->old_value = std::move(ask.old_value);

    int32_t refusal = kIoWriteQueued;
    // The access check runs first, so a read-only channel reports kIoWriteReadOnly even for a tag
    // whose writable flag is clear.
    if (ask.access != nullptr) {
        const WriteRefusal why = DecideWrite(*ask.access, request->tag_name);
        if (why == WriteRefusal::kReadOnly) refusal = kIoWriteReadOnly;
        if (why == WriteRefusal::kNotInWriteList) refusal = kIoWriteNotInList;
    }
    // Only the HTTP path skips the writable flag, as IoWritePath::kHttp describes.
    if (refusal == kIoWriteQueued && path != IoWritePath::kHttp && (tag.flags & kTagWritable) == 0)
        refusal = kIoWriteForbidden;
    const CDbDevice* device = DeviceOf(tag);
    // A tag without a device, or a false return from WithWriteQueue, counts as a stopped link.
    // Once the request has been queued it belongs to the link, so the function returns before
    // touching `request` again.
    if (refusal == kIoWriteQueued &&
        (device == nullptr || !device->WithWriteQueue([&](IWriteQueue& queue) {
            queue.QueueWrite(std::move(request));
        }))) {
        refusal = kIoWriteLinkStopped;
    }
    if (refusal == kIoWriteQueued) return kIoWriteQueued;
    Log(kLogInfo, source, IoWriteFailureText(refusal));
    request->result = refusal;
    request->result_text = IoWriteFailureText(refusal);
    AuditWriteAnswer(*request);
    // A stopped link is tallied as a failure, and an access or flag refusal as refused.
    TallyWrite(&tag, &requester,
               refusal == kIoWriteLinkStopped ? WriteOutcome::kFailed : WriteOutcome::kRefused);
    return refusal;
}

}  // namespace kestrel
