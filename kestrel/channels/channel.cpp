/*
 * Implements the part every channel shares. AttachMetrics registers the channel's counters and
 * binds the channel as a requester, so its writes are counted there. A mailbox takes completed
 * write requests from any thread and is drained by the serving thread. The common fields are
 * copied to and from settings, and the destructor undoes the binding.
 */
#include "kestrel/channels/channel.h"

namespace kestrel {

IChannel::~IChannel() {
    // Unbinds only if AttachMetrics ran; the same cast as there gives the same pointer to remove.
    if (metrics_) Metrics().UnbindRequester(static_cast<IWriteAnswerSink*>(this));
    ClearWriteResponses();
}

namespace {

const char* KindLabel(int32_t kind) {
    switch (kind) {
        case kChannelModbus:
            return "modbus";
        case kChannelHttp:
            return "http";
        case kChannelOpcUa:
            return "opcua";
        case kChannelMqtt:
            return "mqtt";
        default:
            return "other";
    }
}

}  // namespace

void IChannel::AttachMetrics() {
    metrics_ = Metrics().Channel(name, KindLabel(kind_));
    Metrics().BindRequester(static_cast<IWriteAnswerSink*>(this), metrics_);
}

void IChannel::PostWriteResponse(std::unique_ptr<IoWriteRequest> request) {
    // A null request is dropped without waking the channel.
    if (!request) return;
    responses_.Put(std::move(request));
    // Runs after Put, so a thread woken here already finds the response queued.
    OnWriteResponse();
}

void IChannel::TakeWriteResponses(std::vector<std::unique_ptr<IoWriteRequest>>& out) {
    for (auto& r : responses_.TakeAll()) out.push_back(std::move(r));
}

void IChannel::ClearWriteResponses() {
    responses_.Clear();
}

void IChannel::SaveSettings(ChannelSettings& settings) const {
    settings.kind = kind_;
    settings.name = name;
    settings.description = description;
    settings.cflg = cflg;
    settings.pflg = pflg;
    settings.access = access;
}

// The kind is not loaded: it is fixed at construction, and ChannelSet picks the subclass from
// settings.kind before calling this.
void IChannel::LoadSettings(const ChannelSettings& settings) {
    name = settings.name;
    description = settings.description;
    cflg = settings.cflg;
    pflg = settings.pflg;
    access = settings.access;
}

}  // namespace kestrel
