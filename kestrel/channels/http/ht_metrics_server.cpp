/*
 * Serves only the metrics route on a listener of its own, driving a CHTServer from a dedicated
 * thread. Start binds (an empty address means all interfaces), logs the listen outcome, then
 * starts a thread that runs the server in 100 ms passes until `stop_` is set. Stop raises the flag
 * and joins.
 */
#include "kestrel/channels/http/ht_metrics_server.h"

#include "kestrel/net/tcp_listener.h"

namespace kestrel {

CHTMetricsServer::~CHTMetricsServer() {
    Stop();
}

int CHTMetricsServer::Start(const std::string& address, int port) {
    // A second Start while serving keeps the current listener and reports success.
    if (running()) return 0;
    const std::string bind = address.empty() ? "0.0.0.0" : address;
    TcpListenOutcome outcome;
    const int result = server_.Listen(bind, port, &outcome);
    CListenReport("Http", "metrics server").Note(outcome, bind, port);
    if (result != 0) return result;
    stop_ = false;
    thread_ = std::thread([this] {
        while (!stop_.load(std::memory_order_acquire)) server_.Run(kPassMs);
        // The server is stopped on the serving thread itself, before Stop's join returns.
        server_.Stop();
    });
    return 0;
}

void CHTMetricsServer::Stop() {
    if (!running()) return;
    stop_.store(true, std::memory_order_release);
    thread_.join();
}

bool CHTMetricsServer::OnRequest(HtExchange& exchange, HtAnswer& answer) {
    // Every request is answered at once and none is parked; any other path gets 403.
    answer = RouteOf(exchange.path) == HtRoute::kMetrics ? MetricsReply() : ErrorReply(403);
    return true;
}

}  // namespace kestrel
