#include "kestrel/channels/http/ht_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kestrel {

namespace {

constexpr const char* kNoCache = "no-cache";

const char* ContentTypeOf(HtContent content) {
    switch (content) {
        case HtContent::kChannelJson:
            return "application/json;charset=utf-8";
        case HtContent::kErrorJson:
            return "application/json";
        case HtContent::kPlain:
            return "text/plain";
    }
    return "text/plain";
}

}  // namespace

struct HtServerCallbacks {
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
        std::unique_ptr<HtExchange> exchange(static_cast<HtExchange*>(*con_cls));
        *con_cls = nullptr;
        if (exchange) static_cast<CHTServer*>(cls)->Forget(exchange.get());
    }
};

const char* HtExchange::Query(const char* name) const {
    return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
}

CHTServer::~CHTServer() {
    Stop();
}

int CHTServer::Listen(const std::string& address, int port) {
    if (daemon_ != nullptr) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
    // External polling (the channel thread drives it), epoll so the descriptor count is not
    // capped by select(), and suspend/resume for the waiting "/set".
    const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    daemon_ = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, &HtServerCallbacks::OnAccess, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
        kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSec,
        MHD_OPTION_NOTIFY_COMPLETED, &HtServerCallbacks::OnCompleted, this, MHD_OPTION_END);
    if (daemon_ == nullptr) return -2;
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
        return;
    }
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
    while (!parked_.empty()) {
        HtExchange* ex = *parked_.begin();
        Answer(*ex, ErrorReply(503, "Service Unavailable"));
    }
    // A few short turns so resumed answers leave before the sockets close.
    for (int i = 0; i < 5; ++i) MHD_run_wait(daemon_, 2);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    port_ = 0;
}

int CHTServer::Send(HtExchange& ex) {
    const HtAnswer& a = ex.answer;
    MHD_Response* response = MHD_create_response_from_buffer(
        a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeOf(a.content));
    if (a.content != HtContent::kPlain)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, kNoCache);
    const MHD_Result r = MHD_queue_response(ex.connection, a.status, response);
    MHD_destroy_response(response);
    return r;
}

int CHTServer::Access(MHD_Connection* connection, const char* url, const char* upload_data,
                      size_t* upload_data_size, void** con_cls) {
    auto* ex = static_cast<HtExchange*>(*con_cls);
    if (ex == nullptr) {  // headers complete: the body (if any) follows in later calls
        auto fresh = std::make_unique<HtExchange>();
        fresh->connection = connection;
        fresh->path = url != nullptr ? url : "";
        *con_cls = fresh.release();
        return MHD_YES;
    }
    if (ex->answered) return Send(*ex);  // resumed after parking
    if (*upload_data_size != 0) {
        if (ex->body.size() + *upload_data_size > kMaxBody) {
            ex->body_too_large = true;
            ex->body.clear();
            ex->body.shrink_to_fit();
        } else if (!ex->body_too_large) {
            ex->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (ex->body_too_large) {
        ex->answer = ErrorReply(413, "Payload Too Large");
        return Send(*ex);
    }
    if (!handler_.OnRequest(*ex, ex->answer)) {
        ex->parked = true;
        parked_.insert(ex);
        MHD_suspend_connection(connection);
        return MHD_YES;
    }
    return Send(*ex);
}

}  // namespace kestrel
