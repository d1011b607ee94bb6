#include "kestrel/channels/http/ht_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "kestrel/core/metrics.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {

namespace {

constexpr const char* kNoCache = "no-cache";
// Turns of the loop at Stop so answers given there leave before the sockets close.
constexpr int kStopTurns = 5;
constexpr int kStopTurnMs = 2;
// A body at least this large was served from the heap; after it is freed the heap is trimmed, so
// a burst of large bodies does not leave its memory with the process.
constexpr size_t kTrimAfterBody = 64 * 1024;
constexpr uint64_t kTrimIntervalMs = 1000;

const char* ContentTypeOf(HtContent content) {
    switch (content) {
        case HtContent::kChannelJson:
            return "application/json;charset=utf-8";
        case HtContent::kErrorJson:
        case HtContent::kBearerJson:
            return "application/json";
        case HtContent::kPlain:
            return "text/plain";
        case HtContent::kMetrics:
            return kMetricsContentType;
    }
    return "text/plain";
}

// The declared body length, or 0 when none was declared (chunked bodies are counted as they come).
uint64_t DeclaredLength(MHD_Connection* connection) {
    const char* text =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

}  // namespace

struct HtServerCallbacks {
    static MHD_Result OnAcceptPolicy(void* cls, const sockaddr* address, socklen_t) {
        auto* server = static_cast<CHTServer*>(cls);
        if (server->allow_.Admits(address)) return MHD_YES;
        server->refused_log_.Note("Http", server->log_name_, PeerAddressText(address),
                                  CSysClock::UptimeMs());
        return MHD_NO;
    }
    static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char*,
                               const char*, const char* upload_data, size_t* upload_data_size,
                               void** con_cls) {
        return static_cast<CHTServer*>(cls)->Access(connection, url, upload_data, upload_data_size,
                                                    con_cls) == MHD_YES
                   ? MHD_YES
                   : MHD_NO;
    }
    static void OnCompleted(void* cls, MHD_Connection*, void** con_cls,
                            MHD_RequestTerminationCode) {
        auto* exchange = static_cast<HtExchange*>(*con_cls);
        *con_cls = nullptr;
        if (exchange != nullptr) static_cast<CHTServer*>(cls)->Completed(exchange);
    }
    static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                             MHD_ConnectionNotificationCode code) {
        auto* server = static_cast<CHTServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->Opened(connection, socket_context);
        else
            server->Closed(socket_context);
    }
};

namespace {

const sockaddr* ClientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info == nullptr ? nullptr : info->client_addr;
}

}  // namespace

std::string HtExchange::PeerText() const {
    return PeerEndpointText(ClientAddress(connection));
}

std::string HtExchange::PeerAddress() const {
    const sockaddr* address = ClientAddress(connection);
    return address == nullptr ? std::string() : PeerAddressText(address);
}

const char* HtExchange::Query(const char* name) const {
    return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
}

const char* HtExchange::Header(const char* name) const {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

CHTServer::~CHTServer() {
    Stop();
}

int CHTServer::Listen(const std::string& address, int port, TcpListenOutcome* outcome,
                      const HtTlsFiles* tls) {
    TcpListenOutcome ignored;
    if (outcome == nullptr) outcome = &ignored;
    *outcome = TcpListenOutcome{};
    if (daemon_ != nullptr) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        *outcome = TcpListenOutcome{TcpListenResult::kBadAddress, 0};
        return -1;
    }
    if (tls != nullptr && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        *outcome = TcpListenOutcome{TcpListenResult::kListenFailed, 0};
        return -3;
    }
    stopping_ = false;
    // External polling (the channel thread drives it), epoll so the descriptor count is not
    // capped by select(), and suspend/resume for the waiting "/set".
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    MHD_OptionItem tls_options[3] = {
        {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}};
    if (tls != nullptr) {
        tls_ = *tls;
        flags |= MHD_USE_TLS;
        tls_options[0] = {MHD_OPTION_HTTPS_MEM_CERT, 0, tls_.cert_pem.data()};
        tls_options[1] = {MHD_OPTION_HTTPS_MEM_KEY, 0, tls_.key_pem.data()};
    }
    daemon_ = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), &HtServerCallbacks::OnAcceptPolicy, this,
        &HtServerCallbacks::OnAccess, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
        limits_.max_connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        limits_.max_connections_per_peer, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_sec,
        MHD_OPTION_NOTIFY_COMPLETED, &HtServerCallbacks::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &HtServerCallbacks::OnConnection, this, MHD_OPTION_ARRAY,
        tls_options, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        ForgetKey();
        // The library does not say why; the same bind of our own does (it is closed at once).
        // When that works, the library failed for a reason of its own.
        if (OpenTcpListener(address, port, 1, outcome).Valid())
            *outcome = TcpListenOutcome{TcpListenResult::kListenFailed, 0};
        return -2;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : port;
    return 0;
}

void CHTServer::Run(int wait_ms, int wake_fd) {
    if (daemon_ == nullptr) return;
    // A connection resumed since the last turn is not signalled to the wait: its answer would
    // leave only after the whole wait.
    if (std::exchange(resumed_, false)) wait_ms = 0;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (wake_fd < 0 || info == nullptr) {
        MHD_run_wait(daemon_, wait_ms);
    } else {
        // The library's own wait cannot watch another descriptor: wait on its epoll set and the
        // wake-up together, then let it serve without waiting.
        MHD_UNSIGNED_LONG_LONG due_ms = 0;
        int timeout = wait_ms;
        if (MHD_get_timeout(daemon_, &due_ms) == MHD_YES)
            timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due_ms, wait_ms));
        pollfd fds[2] = {{info->epoll_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
        }
        MHD_run(daemon_);
    }
    CloseOverdue();
    if (trim_pending_ && CSysClock::UptimeMs() - last_trim_ms_ >= kTrimIntervalMs) {
        trim_pending_ = false;
        last_trim_ms_ = CSysClock::UptimeMs();
        malloc_trim(0);
    }
}

void CHTServer::Answer(HtExchange& exchange, HtAnswer answer) {
    if (!exchange.parked) return;
    exchange.answer = std::move(answer);
    exchange.answered = true;
    exchange.parked = false;
    parked_.erase(&exchange);
    MHD_resume_connection(exchange.connection);
    resumed_ = true;
}

void CHTServer::Stop() {
    if (daemon_ == nullptr) return;
    // From here every request is refused, so the turns below cannot park anything new: a daemon
    // must never be stopped with a suspended connection.
    stopping_ = true;
    while (!parked_.empty()) {
        HtExchange* ex = *parked_.begin();
        Answer(*ex, ErrorReply(503, "Service Unavailable"));
    }
    // Short turns so the resumed answers leave before the sockets close.
    for (int i = 0; i < kStopTurns; ++i) MHD_run_wait(daemon_, kStopTurnMs);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    port_ = 0;
    ForgetKey();
}

void CHTServer::ForgetKey() {
    OPENSSL_cleanse(tls_.key_pem.data(), tls_.key_pem.size());
    tls_ = HtTlsFiles{};
}

int CHTServer::Send(HtExchange& ex) {
    const HtAnswer& a = ex.answer;
    if (metrics_ != nullptr) {
        metrics_->requests.fetch_add(1, std::memory_order_relaxed);
        if (a.status >= 400) metrics_->errors.fetch_add(1, std::memory_order_relaxed);
    }
    MHD_Response* response = MHD_create_response_from_buffer(
        a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeOf(a.content));
    if (a.content != HtContent::kPlain)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, kNoCache);
    if (a.content == HtContent::kBearerJson)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    const MHD_Result r = MHD_queue_response(ex.connection, a.status, response);
    MHD_destroy_response(response);
    return r;
}

// Answers without asking the handler. While a body is still coming, the library then stops
// reading it and closes the connection after the answer: for bodies that can never be accepted,
// so nothing more of them is read.
int CHTServer::Refuse(HtExchange& ex, HtAnswer answer) {
    ReleaseBody(ex);
    if (ex.owner != nullptr) ex.owner->awaiting = false;
    ex.answer = std::move(answer);
    ex.answered = true;
    return Send(ex);
}

void CHTServer::ReleaseBody(HtExchange& ex) {
    if (ex.body_counted >= kTrimAfterBody) trim_pending_ = true;
    buffered_ -= ex.body_counted;
    ex.body_counted = 0;
    std::string().swap(ex.body);
}

int CHTServer::AcceptBody(HtExchange& ex, const char* data, size_t size) {
    const size_t need = ex.body.size() + size;
    if (need > limits_.max_body) return Refuse(ex, ErrorReply(413, "Payload Too Large"));
    if (need > ex.body_counted) {
        // Grown in steps, each paid from the budget before it is taken.
        const size_t want = std::min(std::max(need, ex.body_counted * 2), limits_.max_body);
        if (buffered_ + (want - ex.body_counted) > limits_.max_buffered_bodies) {
            // A sound request that came at a busy moment: the rest of its body is read and
            // dropped so the client does get the answer (refusing now would close the
            // connection under its feet). The deadline bounds how long that takes.
            ++budget_refused_;
            ReleaseBody(ex);
            ex.answer = ErrorReply(503, "Service Unavailable");
            ex.draining = true;
            return MHD_YES;
        }
        // Into a fresh string: reserve() on the old one may round up to twice its capacity,
        // which the budget would not see.
        std::string grown;
        grown.reserve(want);
        grown.append(ex.body);
        ex.body.swap(grown);
        buffered_ += want - ex.body_counted;
        ex.body_counted = want;
    }
    ex.body.append(data, size);
    return MHD_YES;
}

int CHTServer::Access(MHD_Connection* connection, const char* url, const char* upload_data,
                      size_t* upload_data_size, void** con_cls) {
    auto* ex = static_cast<HtExchange*>(*con_cls);
    if (ex == nullptr) {  // headers complete: the body (if any) follows in later calls
        auto fresh = std::make_unique<HtExchange>();
        fresh->connection = connection;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        fresh->owner = info != nullptr ? static_cast<HtConnection*>(info->socket_context) : nullptr;
        fresh->path = url != nullptr ? url : "";
        ex = fresh.release();
        *con_cls = ex;
        // Refused before a byte of the body is read: no "100 Continue" is sent for it either.
        if (stopping_) return Refuse(*ex, ErrorReply(503, "Service Unavailable"));
        if (DeclaredLength(connection) > limits_.max_body)
            return Refuse(*ex, ErrorReply(413, "Payload Too Large"));
        return MHD_YES;
    }
    if (ex->answered) {  // resumed after parking, or refused while the body was coming
        *upload_data_size = 0;
        return ex->parked ? MHD_YES : Send(*ex);
    }
    if (*upload_data_size != 0) {
        const size_t size = *upload_data_size;
        *upload_data_size = 0;
        return ex->draining ? MHD_YES : AcceptBody(*ex, upload_data, size);
    }
    if (ex->draining) return Refuse(*ex, std::move(ex->answer));
    if (stopping_) return Refuse(*ex, ErrorReply(503, "Service Unavailable"));
    if (ex->owner != nullptr) ex->owner->awaiting = false;
    const bool answered = handler_.OnRequest(*ex, ex->answer);
    ReleaseBody(*ex);  // read by the handler; a parked request does not keep it
    if (!answered) {
        ex->parked = true;
        parked_.insert(ex);
        MHD_suspend_connection(connection);
        return MHD_YES;
    }
    return Send(*ex);
}

void CHTServer::Completed(HtExchange* exchange) {
    std::unique_ptr<HtExchange> ex(exchange);
    parked_.erase(ex.get());
    ReleaseBody(*ex);
    // A kept-alive connection waits for its next request from now on.
    if (HtConnection* c = ex->owner) {
        c->awaiting = true;
        c->since_ms = CSysClock::UptimeMs();
    }
}

void CHTServer::Opened(MHD_Connection* connection, void** socket_context) {
    connections_.emplace_back();
    HtConnection& c = connections_.back();
    c.self = std::prev(connections_.end());
    c.connection = connection;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    c.fd = info != nullptr ? info->connect_fd : -1;
    c.since_ms = CSysClock::UptimeMs();
    *socket_context = &c;
    PublishClients();
}

void CHTServer::PublishClients() {
    if (metrics_ != nullptr)
        metrics_->clients.store(static_cast<int64_t>(connections_.size()),
                                std::memory_order_relaxed);
}

void CHTServer::Closed(void** socket_context) {
    auto* c = static_cast<HtConnection*>(*socket_context);
    *socket_context = nullptr;
    if (c != nullptr) connections_.erase(c->self);
    PublishClients();
}

void CHTServer::CloseOverdue() {
    const uint64_t now = CSysClock::UptimeMs();
    for (HtConnection& c : connections_) {
        if (!c.awaiting || c.closing || c.fd < 0) continue;
        if (now - c.since_ms < limits_.request_deadline_ms) continue;
        // The library owns the socket: shutting it down makes its next read see the end, and it
        // closes the connection through its normal path.
        shutdown(c.fd, SHUT_RDWR);
        c.closing = true;
        ++overdue_closed_;
    }
}

}  // namespace kestrel
