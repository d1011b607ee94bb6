#pragma once
// CHTMetricsServer: "/metrics" on a port of its own, for a gateway without an HTTP channel. The
// HTTP channel's server on a thread of its own; every other path is refused.
#include <atomic>
#include <string>
#include <thread>

#include "kestrel/channels/http/ht_server.h"

namespace kestrel {

class CHTMetricsServer : private CHTServer::IHandler {
  public:
    CHTMetricsServer() = default;
    ~CHTMetricsServer() override;
    CHTMetricsServer(const CHTMetricsServer&) = delete;
    CHTMetricsServer& operator=(const CHTMetricsServer&) = delete;

    // Listens on `address` (empty: all) and `port` (0: any free one) and starts serving; as
    // CHTServer::Listen, and the reason is logged.
    int Start(const std::string& address, int port);
    void Stop();
    bool running() const { return thread_.joinable(); }
    int port() const { return server_.port(); }

  private:
    static constexpr int kPassMs = 100;
    bool OnRequest(HtExchange& exchange, HtAnswer& answer) override;

    CHTServer server_{*this};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestrel
