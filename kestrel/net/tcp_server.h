#pragma once
// CTcpServer: a TCP server of the main thread. It listens (a failed attempt is retried after
// 30 s of uptime), takes connections in bursts up to a limit, reads each readable connection
// once per readiness the loop reports and hands the bytes to its host, closes idle connections
// and sends answers without ever waiting: what the socket cannot take at once waits in a
// bounded queue of the connection, sent when the loop reports room, so one peer that does not
// read never holds up the others. It knows no protocol: the host decides what bytes mean and
// which texts an event shows. All time-outs read CSysClock; all calls come from the loop's
// thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/unique_fd.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/net/address_allow_list.h"
#include "kestrel/net/loop_watch.h"
#include "kestrel/net/tcp_connection.h"
#include "kestrel/net/tcp_listener.h"

namespace kestrel {

constexpr uint64_t kTcpListenRetrySec = 30;  // a failed listen is tried again after this
constexpr int kTcpAcceptBurst = 32;          // the backlog, and connections taken per readiness
constexpr size_t kTcpReceiveSize = 65536;    // at most this much per read
// Output a connection may have waiting: two of the largest answers the servers build. A peer
// further behind is not reading, and keeping more would only hold memory for it.
constexpr size_t kTcpOutputLimit = 131072;

struct TcpServerOptions {
    int port = 0;                // 0: an ephemeral port (see local_port)
    std::string bind_address;    // dotted IPv4; empty, "0.0.0.0" or under 7 characters: all
    size_t max_connections = 0;  // open connections at once; 0: no limit
    uint64_t idle_sec = 0;       // closed after more than this without activity; 0: never
    // At the limit, close the connection idle longest to admit the newcomer instead of
    // refusing it (see AcceptOne for the order).
    bool evict_idlest = false;
    size_t output_limit = kTcpOutputLimit;  // waiting output beyond this closes the connection
    // When set, listen failures go to the log under this name and source (see CListenReport).
    std::string log_name = {};
    std::string log_source = {};
    // Peers outside it are closed at accept, before a byte is read, and logged (see
    // CRefusedPeerLog); empty: everyone.
    AddressAllowList allow = {};
};

enum class TcpCloseReason {
    kPeerClosed,  // end of stream or a read error
    kIdle,
    kSendFailed,
};
enum class TcpSendResult { kSent, kNotOpen, kFailed };

class ITcpServerHost {
  public:
    virtual ~ITcpServerHost() = default;
    // The object of a new connection; hosts with data per connection return their subclass.
    virtual std::unique_ptr<CTcpConnection> NewConnection() {
        return std::make_unique<CTcpConnection>();
    }
    // The outcome of every listen attempt (last_listen() has its errno).
    virtual void OnListen(TcpListenResult result) = 0;
    // accept() failed with `error` (errno); the listener is watched again at the next step.
    virtual void OnAcceptFailed(int error) = 0;
    // A connection beyond the limit; its socket is closed when this returns.
    virtual void OnRefused(const std::string& address, int port, int handle) = 0;
    virtual void OnAccepted(CTcpConnection& connection) = 0;
    // The bytes of one read. True when they count as activity for the idle close.
    virtual bool OnReceived(CTcpConnection& connection, const uint8_t* data, size_t length) = 0;
    // The server has just closed the connection; it stays in the list until the next step.
    virtual void OnClosed(CTcpConnection& connection, TcpCloseReason reason) = 0;
    // With evict_idlest: the connection just closed to make room for a newcomer (which is
    // accepted next). It stays in the list until the next step, like any closed one.
    virtual void OnEvicted(CTcpConnection& /*connection*/) {}
    // A step drops a connection that was closed before it (idle ones are closed and dropped
    // by the same step and reported by OnClosed only).
    virtual void OnDropped(CTcpConnection& connection) = 0;
};

class CTcpServer {
  public:
    // `host` and `loop` must outlive the server.
    CTcpServer(ITcpServerHost& host, IMainLoop& loop, TcpServerOptions options);
    ~CTcpServer();
    CTcpServer(const CTcpServer&) = delete;
    CTcpServer& operator=(const CTcpServer&) = delete;

    // The first listen attempt.
    void Start();
    // Upkeep on the host's tick: the listen retry, dropping closed connections, the idle close,
    // watching the listener again after an accept failure.
    void Step();
    // Sends the bytes whole and in order without waiting: what the socket does not take now is
    // queued and sent as room appears (kSent covers both). A send error, or queued output that
    // would pass output_limit, closes the connection and tells the host (kSendFailed) before
    // returning kFailed.
    TcpSendResult Send(CTcpConnection& connection, const uint8_t* data, size_t length);
    // Closes the connection at the host's wish, without telling the host. It stays in the
    // list, closed, until the next step.
    void CloseConnection(CTcpConnection& connection);
    // Hands the connection's socket to the host (another owner serves it from now on). The
    // connection counts as closed and is dropped at the next step; the host is not told.
    platform::UniqueFd Release(CTcpConnection& connection);
    // Closes every connection and the listener without telling the host; never listens again.
    void Shutdown();

    bool listening() const { return listener_.Valid(); }
    // The outcome of the last listen attempt.
    const TcpListenOutcome& last_listen() const { return last_listen_; }
    // The port actually bound (differs from the configured one when that is 0); 0 when not
    // listening.
    int local_port() const;
    // Connections in accept order, closed ones included until the next step.
    const std::vector<std::unique_ptr<CTcpConnection>>& connections() const { return connections_; }
    size_t connection_count() const { return connections_.size(); }
    size_t open_count() const;

  private:
    // One attempt: its outcome is logged when asked and handed to the host.
    void TryListen();
    void WatchListener();
    void Maintain();
    void Receive(CTcpConnection& connection);
    // True when a pending connection was taken (admitted or refused).
    bool AcceptOne();
    // The open connection to close for a newcomer; null when there is none.
    CTcpConnection* Idlest() const;
    // Hands queued output to the socket while it takes it; stops watching once all is out.
    void Flush(CTcpConnection& connection);
    void Close(CTcpConnection& connection, TcpCloseReason reason);

    ITcpServerHost& host_;
    IMainLoop& loop_;
    const TcpServerOptions options_;
    platform::UniqueFd listener_;
    LoopWatch listener_watch_;
    bool shut_down_ = false;
    bool attempted_ = false;
    bool accept_failed_ = false;
    uint64_t last_attempt_ = 0;
    TcpListenOutcome last_listen_;
    std::unique_ptr<CListenReport> report_;  // when the options name the server
    CRefusedPeerLog refused_log_;
    std::vector<std::unique_ptr<CTcpConnection>> connections_;
    std::vector<uint8_t> receive_buffer_;
};

}  // namespace kestrel
