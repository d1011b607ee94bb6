#include "kestrel/channels/channel_set.h"

#include <pugixml.hpp>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/project/xml_text.h"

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
    } else {
        return nullptr;
    }
    active_.push_back(std::move(channel));
    return active_.back().get();
}

void ChannelSet::Save(pugi::xml_node& tx) const {
    for (const auto& channel : active_) {
        pugi::xml_node ch = tx.append_child("ch");
        SetXmlInt(ch, "drv", channel->kind());
        channel->SaveXml(ch);
    }
}

void ChannelSet::Load(const pugi::xml_node& tx) {
    for (pugi::xml_node ch = tx.child("ch"); ch; ch = ch.next_sibling("ch")) {
        if (IChannel* channel = Create(XmlInt(ch, "drv"))) channel->LoadXml(ch);
    }
}

IChannel* ChannelSet::FindByKind(int32_t kind) const {
    for (const auto& channel : active_) {
        if (channel->kind() == kind) return channel.get();
    }
    return nullptr;
}

void ChannelSet::StartAll(CDb& db) {
    for (const auto& channel : active_) {
        if (!channel->enabled()) continue;
        if (channel->kind() == kChannelHttp)
            static_cast<CHTChannel*>(channel.get())->SetEventStore(event_store_);
        channel->Bind(db);
        channel->Start();
    }
}

void ChannelSet::StopAll() {
    for (auto& channel : active_) {
        channel->Stop();
        retired_.push_back(std::move(channel));
    }
    active_.clear();
}

void ChannelSet::HideAll() {
    for (const auto& channel : active_) channel->HideMonitor();
}

void ChannelSet::PollModbus() {
    for (const auto& channel : active_) {
        if (channel->kind() == kChannelModbus) channel->Poll();
    }
}

void ChannelSet::FreeRetired() { retired_.clear(); }

}  // namespace kestrel
