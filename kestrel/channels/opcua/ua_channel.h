#pragma once
// CUAChannel: the OPC UA server channel (kind 3). It binds one transmit tag per run tag, so value
// changes reach its server's change pool, plans the address space from the run model and hands
// event lists on; the server (CUAServer) does the rest on its own thread. At an apply the channel
// made from the new files takes the running server over when the server's settings are
// unchanged, so clients keep their sessions.
#include <memory>
#include <string>
#include <vector>

#include "kestrel/channels/channel.h"
#include "kestrel/channels/opcua/ua_server.h"
#include "kestrel/events/event_store.h"
#include "kestrel/tagdb/tx_tag.h"

namespace kestrel {

class CUAChannel : public IChannel, public IChannelTraffic, public IEventSubscriber {
  public:
    static constexpr int32_t kDefaultPort = kOpcUaDefaultPort;

    CUAChannel();
    ~CUAChannel() override;

    void ClearBindings() override;
    void SaveSettings(ChannelSettings& settings) const override;
    void LoadSettings(const ChannelSettings& settings) override;
    void ShowMonitor() override;
    void HideMonitor() override;
    void Bind(CDb& db) override;
    void Start(const ChannelContext& context) override;
    // Lets go of the run model; the server keeps serving until a successor takes it over or the
    // channel is released.
    void Stop() override;
    void Poll() override {}
    void TakeOver(IChannel& predecessor) override;
    void Release() override;

    void OnEventBatch(const EventBatch& batch) override;

    IChannelTraffic* traffic() override { return this; }
    bool TrafficShown() const override { return shown_; }
    void ReadTraffic(const std::function<void(const CTrafficMonitor&)>& read) override;
    int ClientCount() const override { return server_ ? server_->session_count() : 0; }
    std::string CommText() const override;

    std::string listen_address;
    int32_t port = kDefaultPort;
    OpcUaChannelSettings opcua;

    CUAServer* server() const { return server_.get(); }

  private:
    UaServerSettings ServerSettings(const std::string& home) const;
    std::vector<UaTagPlan> Plan() const;

    enum class State { kConfigured, kStarted, kStopped };
    State state_ = State::kConfigured;
    bool shown_ = false;
    std::shared_ptr<CUAServer> server_;
    // Kept after handing the server over: answers of writes it queued may still arrive.
    std::shared_ptr<CUAServer> handed_over_;
    CEventStore* event_store_ = nullptr;
    std::vector<std::unique_ptr<CTxTag>> tags_;
};

}  // namespace kestrel
