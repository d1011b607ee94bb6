#include "kestrel/channels/channel.h"

namespace kestrel {

IChannel::~IChannel() {
    ClearWriteResponses();
}

void IChannel::PostWriteResponse(std::unique_ptr<IoWriteRequest> request) {
    if (!request) return;
    {
        std::lock_guard<std::mutex> lock(responses_mu_);
        responses_.push_back(std::move(request));
        responses_pending_.store(true, std::memory_order_release);
    }
    OnWriteResponse();
}

void IChannel::TakeWriteResponses(std::vector<std::unique_ptr<IoWriteRequest>>& out) {
    std::lock_guard<std::mutex> lock(responses_mu_);
    for (auto& r : responses_) out.push_back(std::move(r));
    responses_.clear();
    responses_pending_.store(false, std::memory_order_release);
}

void IChannel::ClearWriteResponses() {
    std::vector<std::unique_ptr<IoWriteRequest>> doomed;
    {
        std::lock_guard<std::mutex> lock(responses_mu_);
        doomed.swap(responses_);
        responses_pending_.store(false, std::memory_order_release);
    }
    // Freed outside the lock.
}

void IChannel::SaveSettings(ChannelSettings& settings) const {
    settings.kind = kind_;
    settings.name = name;
    settings.description = description;
    settings.cflg = cflg;
    settings.pflg = pflg;
}

void IChannel::LoadSettings(const ChannelSettings& settings) {
    name = settings.name;
    description = settings.description;
    cflg = settings.cflg;
    pflg = settings.pflg;
}

}  // namespace kestrel
