/*
 * Owns the channels in two lists. The active list holds channels created from settings by kind.
 * The retired list holds channels that StopAll stopped and keeps alive, so StartAll can offer a
 * successor of the same kind their server. StartAll then tells every retired channel to Release,
 * and FreeRetired destroys them. Tick and metrics work visits only active channels.
 */
#include "kestrel/channels/channel_set.h"

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/modbus/mb_channel.h"
#ifdef KESTREL_HAS_OPCUA
#include "kestrel/channels/opcua/ua_channel.h"
#endif
#include "kestrel/channels/mqtt/mq_channel.h"

namespace kestrel {

ChannelSet::~ChannelSet() {
    retired_.clear();
    active_.clear();
}

IChannel* ChannelSet::Create(int32_t kind) {
    std::unique_ptr<IChannel> channel;
    if (kind == kChannelModbus) {
        channel = std::make_unique<CMBChannel>();
    } else if (kind == kChannelHttp) {
        channel = std::make_unique<CHTChannel>();
#ifdef KESTREL_HAS_OPCUA
    } else if (kind == kChannelOpcUa) {
        channel = std::make_unique<CUAChannel>();
#endif
    } else if (kind == kChannelMqtt) {
        channel = std::make_unique<CMQChannel>();
    } else {
        // Unknown kinds, and OPC UA in a build without it, give null and add nothing; Load skips
        // such settings.
        return nullptr;
    }
    active_.push_back(std::move(channel));
    return active_.back().get();
}

std::vector<ChannelSettings> ChannelSet::Save() const {
    // One slot per active channel in list order, so a saved list reloads in the same order.
    std::vector<ChannelSettings> out(active_.size());
    for (size_t i = 0; i < active_.size(); ++i) active_[i]->SaveSettings(out[i]);
    return out;
}

void ChannelSet::Load(const std::vector<ChannelSettings>& channels) {
    for (const ChannelSettings& settings : channels) {
        if (IChannel* channel = Create(settings.kind)) channel->LoadSettings(settings);
    }
}

IChannel* ChannelSet::FindByKind(int32_t kind) const {
    for (const auto& channel : active_) {
        if (channel->kind() == kind) return channel.get();
    }
    return nullptr;
}

void ChannelSet::StartAll(const ChannelContext& context) {
    std::vector<std::string> names;
    for (const auto& channel : active_)
        if (channel->enabled()) names.push_back(channel->name);
    // Only enabled channels' names are kept by the metrics registry, and this happens before any
    // AttachMetrics.
    Metrics().RetainChannels(names);
    for (const auto& channel : active_) {
        if (!channel->enabled()) continue;
        channel->AttachMetrics();
        // Searches from the back, so the most recently retired channel of the same kind is
        // offered, at most one per channel.
        for (auto it = retired_.rbegin(); it != retired_.rend(); ++it) {
            if ((*it)->kind() != channel->kind()) continue;
            channel->TakeOver(**it);
            break;
        }
        // context.db is dereferenced for each enabled channel, so it must not be null.
        channel->Bind(*context.db);
        channel->Start(context);
    }
    ReleaseRetired();
}

void ChannelSet::ReleaseRetired() {
    for (const auto& channel : retired_) channel->Release();
}

void ChannelSet::StopAll() {
    for (auto& channel : active_) {
        channel->Stop();
        // Stopped first, then kept alive in retired_ until FreeRetired or destruction.
        retired_.push_back(std::move(channel));
    }
    active_.clear();
}

void ChannelSet::HideAll() {
    for (const auto& channel : active_) channel->HideMonitor();
}

void ChannelSet::TickAll() {
    for (const auto& channel : active_) channel->Tick();
}

void ChannelSet::PublishMetrics() {
    for (const auto& channel : active_) {
        ChannelMetrics* m = channel->metrics();
        if (m == nullptr) continue;
        // A kind whose server counts its own connections (HTTP) says -1 here.
        IChannelTraffic* traffic = channel->traffic();
        // HTTP reports -1, so its clients gauge is left as its server sets it.
        if (traffic != nullptr && traffic->ClientCount() >= 0)
            m->clients.store(traffic->ClientCount(), std::memory_order_relaxed);
        channel->PublishGauges(*m);
    }
}

void ChannelSet::FreeRetired() {
    retired_.clear();
}

}  // namespace kestrel
