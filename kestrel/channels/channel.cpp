#include "kestrel/channels/channel.h"

namespace kestrel {

IChannel::~IChannel() {
    ClearWriteResponses();
}

void IChannel::PostWriteResponse(std::unique_ptr<IoWriteRequest> request) {
    if (!request) return;
    responses_.Put(std::move(request));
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

void IChannel::LoadSettings(const ChannelSettings& settings) {
    name = settings.name;
    description = settings.description;
    cflg = settings.cflg;
    pflg = settings.pflg;
    access = settings.access;
}

}  // namespace kestrel
