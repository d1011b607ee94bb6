#pragma once
// CHTServer: the HTTP server of the channel, libmicrohttpd in external-poll mode, run by the
// channel thread. A request is handed to the handler once its body is complete; the handler
// either answers at once or parks the request (a synchronous "/set" waiting for write results)
// and answers it later with Answer(), while every other connection keeps being served.
//
// Hostile peers are bounded: a request must be complete (headers and body) within a deadline
// that activity does not extend, one peer address holds only part of the connection slots, and
// the bodies buffered across all connections share one budget.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>

#include "kestrel/channels/http/ht_request.h"
#include "kestrel/channels/http/ht_tls.h"
#include "kestrel/net/address_allow_list.h"
#include "kestrel/net/tcp_listener.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kestrel {

struct ChannelMetrics;

// One TCP connection, from its accept to its close: when the request it waits for began.
struct HtConnection {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    uint64_t since_ms = 0;  // uptime at the accept or at the end of the previous request
    bool awaiting = true;   // the request is not complete yet, so the deadline applies
    bool closing = false;   // shut down for missing the deadline
    std::list<HtConnection>::iterator self;
};

// One request and, once known, its answer. Owned by the server from the first header to the
// end of the connection's request; a parked exchange stays valid until it is answered.
struct HtExchange {
    MHD_Connection* connection = nullptr;
    HtConnection* owner = nullptr;
    std::string path;
    std::string body;
    size_t body_counted = 0;  // what the body adds to the server's buffered bytes
    bool parked = false;
    bool draining = false;  // refused for want of body memory: the rest is read and dropped
    bool answered = false;
    HtAnswer answer;

    std::string identity;  // the name of the bearer token presented, when one matched

    // A query variable, percent-decoded; null when absent.
    const char* Query(const char* name) const;
    // A request header (name case-insensitive); null when absent.
    const char* Header(const char* name) const;
    // The client's "address:port", and its address alone.
    std::string PeerText() const;
    std::string PeerAddress() const;
};

struct HtServerLimits {
    static constexpr size_t kMaxBody = 1 << 20;  // one request's body; larger gets 413
    // Bodies held at once across all connections; beyond it a request gets 503.
    static constexpr size_t kMaxBufferedBodies = 16 << 20;
    static constexpr unsigned kMaxConnections = 256;  // bounds sockets and parked requests
    static constexpr unsigned kMaxConnectionsPerPeer = 64;
    static constexpr unsigned kIdleTimeoutSec = 30;
    // From the connection (or the end of its previous request) to a complete request.
    static constexpr uint64_t kRequestDeadlineMs = 10000;

    size_t max_body = kMaxBody;
    size_t max_buffered_bodies = kMaxBufferedBodies;
    unsigned max_connections = kMaxConnections;
    unsigned max_connections_per_peer = kMaxConnectionsPerPeer;
    unsigned idle_timeout_sec = kIdleTimeoutSec;
    uint64_t request_deadline_ms = kRequestDeadlineMs;
};

class CHTServer {
  public:
    static constexpr size_t kMaxBody = HtServerLimits::kMaxBody;

    class IHandler {
      public:
        virtual ~IHandler() = default;
        // Fills `answer` and returns true, or returns false to park the request; the handler
        // then keeps `exchange` and answers it later through Answer().
        virtual bool OnRequest(HtExchange& exchange, HtAnswer& answer) = 0;
    };

    explicit CHTServer(IHandler& handler, HtServerLimits limits = {})
        : handler_(handler), limits_(limits) {}
    ~CHTServer();
    CHTServer(const CHTServer&) = delete;
    CHTServer& operator=(const CHTServer&) = delete;

    // Peers outside `allow` are refused at accept, before a byte is read, and logged under the
    // server's name `log_name`. Before Listen.
    void Admit(AddressAllowList allow, std::string log_name) {
        allow_ = std::move(allow);
        log_name_ = std::move(log_name);
    }

    // Listens on a dotted IPv4 address ("0.0.0.0" = all) and port (0 = any free port), with
    // TLS when `tls` is given (checked by LoadTlsFiles; the server keeps its own copy).
    // 0 on success, -1 for an address that is not dotted IPv4, -2 when listening failed,
    // -3 when this libmicrohttpd has no TLS; `outcome` (when given) says why.
    int Listen(const std::string& address, int port, TcpListenOutcome* outcome = nullptr,
               const HtTlsFiles* tls = nullptr);
    bool listening() const { return daemon_ != nullptr; }
    int port() const { return port_; }

    // Serves whatever is ready, waiting at most wait_ms for network activity or, when given,
    // for `wake_fd` (an eventfd, drained here) to become readable; then closes the connections
    // whose request is overdue.
    void Run(int wait_ms, int wake_fd = -1);
    // Answers a parked request; the next Run sends it.
    void Answer(HtExchange& exchange, HtAnswer answer);
    size_t parked() const { return parked_.size(); }
    // Refuses every new request with 503 from here on (nothing more is parked), answers what is
    // still parked with 503, lets the answers leave and closes the listener and every connection.
    // The handler must not use its parked exchanges afterwards.
    void Stop();

    size_t connections() const { return connections_.size(); }
    size_t buffered_bytes() const { return buffered_; }
    // Connections closed because their request missed the deadline; requests refused because
    // the body budget was spent. Both only grow.
    uint64_t overdue_closed() const { return overdue_closed_; }
    uint64_t budget_refused() const { return budget_refused_; }
    // Where answers, errors (status 400 and above) and open connections are counted; may be null.
    void SetMetrics(ChannelMetrics* metrics) { metrics_ = metrics; }

  private:
    friend struct HtServerCallbacks;  // the library's callbacks, with its exact signatures
    int Access(MHD_Connection* connection, const char* url, const char* upload_data,
               size_t* upload_data_size, void** con_cls);
    int AcceptBody(HtExchange& exchange, const char* data, size_t size);
    int Refuse(HtExchange& exchange, HtAnswer answer);
    int Send(HtExchange& exchange);
    void PublishClients();
    void Completed(HtExchange* exchange);
    void Opened(MHD_Connection* connection, void** socket_context);
    void Closed(void** socket_context);
    void ReleaseBody(HtExchange& exchange);
    void CloseOverdue();
    void ForgetKey();

    IHandler& handler_;
    ChannelMetrics* metrics_ = nullptr;
    HtServerLimits limits_;
    MHD_Daemon* daemon_ = nullptr;
    HtTlsFiles tls_;  // the library reads them in place for the daemon's lifetime
    int port_ = 0;
    bool stopping_ = false;
    std::unordered_set<HtExchange*> parked_;
    std::list<HtConnection> connections_;
    size_t buffered_ = 0;
    bool trim_pending_ = false;
    uint64_t last_trim_ms_ = 0;
    uint64_t overdue_closed_ = 0;
    uint64_t budget_refused_ = 0;
    bool resumed_ = false;  // a parked connection was resumed since the last Run
    AddressAllowList allow_;
    std::string log_name_;
    CRefusedPeerLog refused_log_;
};

}  // namespace kestrel
