#pragma once
// CMBChannel: the Modbus TCP server channel (kind 1). Bind builds the register map from the run
// tags, Start opens the server, Poll does the upkeep on the 50 ms tick; the sockets are served
// by the main loop the moment they become readable. Without a main loop the channel keeps a loop
// of its own that Poll steps. Everything runs on the main thread; only PostWriteResponse comes
// from OPC link threads.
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

class CMBChannel : public IChannel, private IModbusHost, private CMBLinkServo::IHost {
public:
    static constexpr int32_t kDefaultPort = 502;
    static constexpr int kMaxStepsPerPoll = 9;
    static constexpr int kOwnLoopWaitMs = 5;  // Poll's wait for a socket on a loop of its own

    CMBChannel();
    ~CMBChannel() override;

    void ClearBindings() override;
    void SaveXml(pugi::xml_node& element) const override;
    void LoadXml(const pugi::xml_node& element) override;
    void ShowMonitor() override;
    void HideMonitor() override;
    void Bind(CDb& db) override;
    void Start() override;
    void Stop() override;
    void Poll() override;
    // The loop that serves the sockets; set before Start. Without it Start takes the main
    // loop, and without that the channel makes a loop of its own that Poll steps.
    void SetLoop(IMainLoop* loop) { loop_ = loop; }

    int32_t port = kDefaultPort;
    std::string bind_address;  // dotted IPv4; empty or "0.0.0.0" = all addresses

    // The monitor window's records ("Modbus服务"); null outside Bind..Stop.
    CTrafficMonitor* monitor() override { return monitor_.get(); }
    // The window's "Client:" and "Comm:" fields.
    uint32_t clients() const { return clients_; }
    uint32_t rx() const { return handler_ ? handler_->rx() : 0; }
    uint32_t tx() const { return handler_ ? handler_->tx() : 0; }
    std::string CommText() const;
    // The port the server listens on (0 while not listening).
    int listening_port() const { return servo_ ? servo_->local_port() : 0; }
    const ModbusUnitMap& units() const { return units_; }

private:
    enum class State { kConfigured, kStarted, kStopped };

    int32_t WriteTag(ModbusUnit& unit, CDbTag& tag, IoWriteValue value) override;
    bool SendAnswer(ModbusPeer& peer, const uint8_t* data, size_t length) override;
    int OnReceived(ModbusConnection& connection, const uint8_t* data, size_t length) override;
    void DrainWriteResponses();

    State state_ = State::kConfigured;
    IMainLoop* loop_ = nullptr;
    ModbusUnitMap units_;
    std::unique_ptr<CTrafficMonitor> monitor_;
    std::unique_ptr<CMBRequestHandler> handler_;
    std::unique_ptr<CPollLoop> own_loop_;  // only while no main loop serves the sockets
    std::unique_ptr<CMBLinkServo> servo_;  // after own_loop_: its sockets are watched by it
    uint32_t clients_ = 0;
};

}  // namespace kestrel
