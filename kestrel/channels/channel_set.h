#pragma once
// ChannelSet: the channels of one model (edit copy or run copy), active and retired.
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrel/channels/channel.h"

namespace kestrel {

class CEventStore;

class ChannelSet {
public:
    ChannelSet() = default;
    ~ChannelSet();  // retired channels first, then the active ones
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;

    // Kind 1 Modbus, kind 2 HTTP, with their defaults; appended to the active list.
    // Any other kind makes nothing and returns nullptr.
    IChannel* Create(int32_t kind);
    // One "ch" child of `tx` per active channel: "drv" first, then the channel's attributes.
    void Save(pugi::xml_node& tx) const;
    // One channel per "ch" child of `tx`; unknown kinds are skipped.
    void Load(const pugi::xml_node& tx);
    IChannel* FindByKind(int32_t kind) const;

    void StartAll(CDb& db);  // Bind then Start every enabled channel
    // The application's event store: every HTTP channel started afterwards receives its lists.
    void SetEventStore(CEventStore* store) { event_store_ = store; }
    void StopAll();          // Stop every active channel and retire it
    void HideAll();
    void PollModbus();
    void FreeRetired();

    const std::vector<std::unique_ptr<IChannel>>& active() const { return active_; }
    const std::vector<std::unique_ptr<IChannel>>& retired() const { return retired_; }

private:
    std::vector<std::unique_ptr<IChannel>> active_;
    std::vector<std::unique_ptr<IChannel>> retired_;
    CEventStore* event_store_ = nullptr;
};

}  // namespace kestrel
