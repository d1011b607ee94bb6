#pragma once
// CHTServer: the HTTP server of the channel, libmicrohttpd in external-poll mode, run by the
// channel thread. A request is handed to the handler once its body is complete; the handler
// either answers at once or parks the request (a synchronous "/set" waiting for write results)
// and answers it later with Answer(), while every other connection keeps being served.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "kestrel/channels/http/ht_request.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kestrel {

// One request and, once known, its answer. Owned by the server from the first header to the
// end of the connection's request; a parked exchange stays valid until it is answered.
struct HtExchange {
    MHD_Connection* connection = nullptr;
    std::string path;
    std::string body;
    bool body_too_large = false;
    bool parked = false;
    bool answered = false;
    HtAnswer answer;

    // A query variable, percent-decoded; null when absent.
    const char* Query(const char* name) const;
};

class CHTServer {
  public:
    static constexpr size_t kMaxBody = 1 << 20;       // larger bodies get 413
    static constexpr unsigned kMaxConnections = 256;  // bounds sockets and parked requests
    static constexpr unsigned kIdleTimeoutSec = 30;

    class IHandler {
      public:
        virtual ~IHandler() = default;
        // Fills `answer` and returns true, or returns false to park the request; the handler
        // then keeps `exchange` and answers it later through Answer().
        virtual bool OnRequest(HtExchange& exchange, HtAnswer& answer) = 0;
    };

    explicit CHTServer(IHandler& handler) : handler_(handler) {}
    ~CHTServer();
    CHTServer(const CHTServer&) = delete;
    CHTServer& operator=(const CHTServer&) = delete;

    // Listens on a dotted IPv4 address ("0.0.0.0" = all) and port (0 = any free port).
    // 0 on success, -1 for an address that is not dotted IPv4, -2 when listening failed.
    int Listen(const std::string& address, int port);
    bool listening() const { return daemon_ != nullptr; }
    int port() const { return port_; }

    // Serves whatever is ready, waiting at most wait_ms for network activity or, when given,
    // for `wake_fd` (an eventfd, drained here) to become readable.
    void Run(int wait_ms, int wake_fd = -1);
    // Answers a parked request; the next Run sends it.
    void Answer(HtExchange& exchange, HtAnswer answer);
    size_t parked() const { return parked_.size(); }
    // Answers what is still parked with 503, flushes briefly and closes the listener and every
    // connection (a daemon must not be stopped with parked connections).
    void Stop();

  private:
    friend struct HtServerCallbacks;  // the library's callbacks, with its exact signatures
    int Access(MHD_Connection* connection, const char* url, const char* upload_data,
               size_t* upload_data_size, void** con_cls);
    static int Send(HtExchange& exchange);
    void Forget(HtExchange* exchange) { parked_.erase(exchange); }

    IHandler& handler_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::unordered_set<HtExchange*> parked_;
    bool resumed_ = false;  // a parked connection was resumed since the last Run
};

}  // namespace kestrel
