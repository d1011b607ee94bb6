#pragma once
// CMBLinkServo: the socket side of a Modbus channel. Its CTcpServer owns the listener and the
// accepted connections, reads each readable socket once per readiness of the main loop and
// queues answers a slow peer cannot take yet; the servo adds what is Modbus's own: connection
// ids, the limits, and the monitor texts of every connection event. Received blocks go to the
// channel.
//
// At the connection limit a newcomer is admitted and the idlest connection closed (one that
// never sent a frame first) rather than refused: connections that only sit there would
// otherwise lock every master out until they time out. A cap per peer address would not do
// it: masters behind one converter or gateway share an address, and the flood may too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kestrel/channels/modbus/mb_handlers.h"
#include "kestrel/net/tcp_server.h"

namespace kestrel {

class CTrafficMonitor;

struct ModbusConnection : CTcpConnection, ModbusPeer {};

class CMBLinkServo : private ITcpServerHost {
  public:
    static constexpr size_t kMaxConnections = 256;
    static constexpr uint64_t kIdleSec = 60;

    class IHost {
      public:
        virtual ~IHost() = default;
        virtual CTrafficMonitor* monitor() = 0;
        // A received block; returns the number of frames it held.
        virtual int OnReceived(ModbusConnection& connection, const uint8_t* data,
                               size_t length) = 0;
    };

    // `channel` names the channel in the log.
    // Peers outside `allow` are closed at accept.
    CMBLinkServo(IHost& host, IMainLoop& loop, int port, std::string bind_address,
                 const std::string& channel, AddressAllowList allow = {});
    CMBLinkServo(const CMBLinkServo&) = delete;
    CMBLinkServo& operator=(const CMBLinkServo&) = delete;

    // The tick's share: the listen attempts (the first one at the first step), cleanup and
    // idle close.
    void Step() { server_.Step(); }
    // True once when data was received or a connection taken since the last call.
    bool TakeActivity();
    // Sends an answer, queueing what the socket cannot take yet; when it cannot (a send error, a
    // full queue) shows why, closes the connection and returns false.
    bool Send(ModbusConnection& connection, const uint8_t* data, size_t length);
    // Closes every connection and the listener; the servo never listens again.
    void Shutdown() { server_.Shutdown(); }

    bool listening() const { return server_.listening(); }
    size_t connection_count() const { return server_.connection_count(); }
    // The port actually bound (differs from the configured one when that is 0).
    int local_port() const { return server_.local_port(); }

  private:
    std::unique_ptr<CTcpConnection> NewConnection() override;
    void OnListen(TcpListenResult result) override;
    void OnAcceptFailed(int error) override;
    void OnRefused(const std::string& address, int port, int handle) override;
    void OnAccepted(CTcpConnection& connection) override;
    bool OnReceived(CTcpConnection& connection, const uint8_t* data, size_t length) override;
    void OnClosed(CTcpConnection& connection, TcpCloseReason reason) override;
    void OnEvicted(CTcpConnection& connection) override;
    void OnDropped(CTcpConnection& connection) override;

    int32_t NextId();
    void Show(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    IHost& host_;
    const int port_;
    const std::string bind_address_;
    int32_t next_id_ = 0;
    bool activity_ = false;
    CTcpServer server_;  // last: its connections go before the rest of the servo
};

}  // namespace kestrel
