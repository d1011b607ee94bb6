#pragma once
// ChannelSet: the channels of one model (edit copy or run copy), active and retired.
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrel/channels/channel.h"

namespace kestrel {

class ChannelSet {
  public:
    ChannelSet() = default;
    ~ChannelSet();  // retired channels first, then the active ones
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;

    // Kind 1 Modbus, kind 2 HTTP, kind 4 MQTT, with their defaults; appended to the active list.
    // Any other kind makes nothing and returns nullptr.
    IChannel* Create(int32_t kind);
    // The settings of every active channel, in order.
    std::vector<ChannelSettings> Save() const;
    // One channel per entry; unknown kinds are skipped.
    void Load(const std::vector<ChannelSettings>& channels);
    IChannel* FindByKind(int32_t kind) const;

    // Bind then Start every enabled channel; one whose kind a retired channel has first takes
    // that channel over (the newest), then every retired channel is released.
    void StartAll(const ChannelContext& context);
    void StopAll();  // Stop every active channel and retire it
    // Release every retired channel (shutdown: nothing will take them over).
    void ReleaseRetired();
    void HideAll();
    // Main thread, every 50 ms tick.
    void TickAll();
    // Main thread, once a second: clients and queue sizes of the active channels.
    void PublishMetrics();
    void FreeRetired();

    const std::vector<std::unique_ptr<IChannel>>& active() const { return active_; }
    const std::vector<std::unique_ptr<IChannel>>& retired() const { return retired_; }

  private:
    std::vector<std::unique_ptr<IChannel>> active_;
    std::vector<std::unique_ptr<IChannel>> retired_;
};

}  // namespace kestrel
