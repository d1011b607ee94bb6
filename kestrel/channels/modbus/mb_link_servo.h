#pragma once
// CMBLinkServo: the socket side of a Modbus channel. Owns the listener and the accepted
// connections, all non-blocking; each readable socket is read once per readiness and its block
// is handed to the channel, so a client that sends half a frame never holds up the others.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/unique_fd.h"
#include "kestrel/channels/modbus/mb_handlers.h"
#include "kestrel/net/loop_watch.h"

namespace kestrel {

class CTrafficMonitor;

struct ModbusConnection : ModbusPeer {
    platform::UniqueFd socket;
    int handle = -1;  // the descriptor number, kept for the monitor texts after closing
    uint64_t last_activity = 0;  // uptime seconds
    LoopWatch watch;

    bool closed() const { return !socket.Valid(); }
    void Close() {
        watch.Reset();
        socket.Reset();
    }
};

class CMBLinkServo {
public:
    static constexpr size_t kMaxConnections = 256;
    static constexpr size_t kReceiveSize = 65536;
    static constexpr uint64_t kListenRetrySec = 30;
    static constexpr uint64_t kIdleSec = 60;

    class IHost {
    public:
        virtual ~IHost() = default;
        virtual CTrafficMonitor* monitor() = 0;
        // A received block; returns the number of frames it held.
        virtual int OnReceived(ModbusConnection& connection, const uint8_t* data, size_t length) = 0;
    };

    CMBLinkServo(IHost& host, int port, std::string bind_address);
    ~CMBLinkServo();
    CMBLinkServo(const CMBLinkServo&) = delete;
    CMBLinkServo& operator=(const CMBLinkServo&) = delete;

    // One servo step; true when data was received or a connection accepted.
    bool Step();
    // Sends an answer whole (8192-byte chunks, a would-block chunk retried after at most 1 ms,
    // up to 64 times in a row). On failure shows why, closes the connection and returns false.
    bool Send(ModbusConnection& connection, const uint8_t* data, size_t length);
    // Closes every connection and the listener; the servo never listens again.
    void Shutdown();

    bool listening() const { return listener_.Valid(); }
    size_t connection_count() const { return connections_.size(); }
    // The port actually bound (differs from the configured one when that is 0).
    int local_port() const;
    const std::vector<std::unique_ptr<ModbusConnection>>& connections() const { return connections_; }

private:
    void TryListen();
    void WatchListener();
    void Maintain();
    // Reads once; true when bytes arrived.
    bool Receive(ModbusConnection& connection);
    // Accepts one pending connection; true when one was taken (admitted or refused).
    bool AcceptOne();
    size_t OpenConnections() const;
    int32_t NextId();
    void Show(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    IHost& host_;
    const int port_;
    const std::string bind_address_;
    platform::UniqueFd listener_;
    LoopWatch listener_watch_;
    IMainLoop* loop_ = nullptr;
    bool shut_down_ = false;
    bool attempted_ = false;
    bool accept_failed_ = false;
    uint64_t last_attempt_ = 0;
    int32_t next_id_ = 0;
    std::vector<std::unique_ptr<ModbusConnection>> connections_;
    std::vector<pollfd> poll_fds_;
    std::vector<uint8_t> receive_buffer_;
};

}  // namespace kestrel
