#pragma once
// CMBChannel: the Modbus TCP server channel (kind 1). Bind builds the register map from the run
// tags, Start opens the server, Poll does the upkeep on the 50 ms tick; the sockets are served
// by the loop of the start context the moment they become readable. Without one the channel keeps
// a loop of its own that Poll steps. Everything runs on the main thread; only PostWriteResponse
// comes from OPC link threads.
#include <cstdint>
#include <memory>
#include <string>

#include "kestrel/channels/channel.h"
#include "kestrel/channels/modbus/mb_handlers.h"
#include "kestrel/channels/modbus/mb_link_servo.h"
#include "kestrel/channels/modbus/mb_register_map.h"
#include "kestrel/channels/traffic_record.h"
#include "kestrel/core/main_loop.h"

namespace kestrel {

class CMBChannel : public IChannel,
                   public IChannelTraffic,
                   private IModbusHost,
                   private CMBLinkServo::IHost {
  public:
    static constexpr int32_t kDefaultPort = kModbusDefaultPort;
    static constexpr int kMaxStepsPerPoll = 9;
    static constexpr int kOwnLoopWaitMs = 5;  // Poll's wait for a socket on a loop of its own

    CMBChannel();
    ~CMBChannel() override;

    void ClearBindings() override;
    void SaveSettings(ChannelSettings& settings) const override;
    void LoadSettings(const ChannelSettings& settings) override;
    void ShowMonitor() override;
    void HideMonitor() override;
    void Bind(CDb& db) override;
    void Start(const ChannelContext& context) override;
    void Stop() override;
    void Poll() override;
    void Tick() override { Poll(); }
    IChannelTraffic* traffic() override { return this; }
    bool TrafficShown() const override { return monitor_ != nullptr && monitor_->visible(); }
    void ReadTraffic(const std::function<void(const CTrafficMonitor&)>& read) override {
        if (monitor_ != nullptr) read(*monitor_);
    }
    int ClientCount() const override { return static_cast<int>(clients_); }

    int32_t port = kDefaultPort;
    std::string bind_address;  // dotted IPv4; empty or "0.0.0.0" = all addresses

    // The monitor window's records ("Modbus服务"); null outside Bind..Stop.
    CTrafficMonitor* monitor() override { return monitor_.get(); }
    // The window's "Client:" and "Comm:" fields.
    uint32_t clients() const { return clients_; }
    uint32_t rx() const { return handler_ ? handler_->rx() : 0; }
    uint32_t tx() const { return handler_ ? handler_->tx() : 0; }
    std::string CommText() const override;
    // The port the server listens on (0 while not listening).
    int listening_port() const { return servo_ ? servo_->local_port() : 0; }
    const ModbusUnitMap& units() const { return units_; }

  private:
    enum class State { kConfigured, kStarted, kStopped };

    int32_t WriteTag(const ModbusPeer& peer, ModbusUnit& unit, CDbTag& tag, Value value) override;
    bool SendAnswer(ModbusPeer& peer, const uint8_t* data, size_t length) override;
    int OnReceived(ModbusConnection& connection, const uint8_t* data, size_t length) override;
    void DrainWriteResponses();

    State state_ = State::kConfigured;
    ModbusUnitMap units_;
    std::unique_ptr<CTrafficMonitor> monitor_;
    std::unique_ptr<CMBRequestHandler> handler_;
    std::unique_ptr<CPollLoop> own_loop_;  // only while no main loop serves the sockets
    std::unique_ptr<CMBLinkServo> servo_;  // after own_loop_: its sockets are watched by it
    uint32_t clients_ = 0;
};

}  // namespace kestrel
