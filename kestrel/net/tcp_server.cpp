#include "kestrel/net/tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "kestrel/core/sys_clock.h"

namespace kestrel {

namespace {

constexpr size_t kMinBindText = 7;  // shorter texts cannot be an address: listen on all

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// The whole send rule in one place, so that it can give way to queued output later.
bool SendWhole(int fd, const uint8_t* data, size_t length) {
    size_t sent = 0;
    int tries = 0;
    while (sent < length) {
        const size_t chunk = std::min(kTcpSendChunk, length - sent);
        const ssize_t n = send(fd, data + sent, chunk, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            tries = 0;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (++tries >= kTcpSendTries) break;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kTcpSendPauseMs);  // at most the pause; earlier once there is room
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return sent == length;
}

}  // namespace

CTcpServer::CTcpServer(ITcpServerHost& host, IMainLoop& loop, TcpServerOptions options)
    : host_(host), loop_(loop), options_(std::move(options)), receive_buffer_(kTcpReceiveSize) {}

CTcpServer::~CTcpServer() {
    Shutdown();
}

int CTcpServer::local_port() const {
    if (!listener_.Valid()) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

size_t CTcpServer::open_count() const {
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const auto& c) { return !c->closed(); }));
}

void CTcpServer::Shutdown() {
    shut_down_ = true;
    for (auto& connection : connections_) connection->Close();
    connections_.clear();
    listener_watch_.Reset();
    listener_.Reset();
}

void CTcpServer::Start() {
    if (shut_down_ || attempted_) return;
    attempted_ = true;
    last_attempt_ = CSysClock::UptimeSec();
    host_.OnListen(TryListen());
}

TcpListenResult CTcpServer::TryListen() {
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return TcpListenResult::kNoSocket;
    const int on = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::string& bind_text = options_.bind_address;
    if (bind_text.size() >= kMinBindText && bind_text != "0.0.0.0" &&
        inet_pton(AF_INET, bind_text.c_str(), &addr.sin_addr) != 1)
        return TcpListenResult::kBadAddress;
    if (options_.port < 0 || options_.port > 65535) return TcpListenResult::kBadAddress;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return TcpListenResult::kBindFailed;
    if (listen(fd.Get(), kTcpAcceptBurst) != 0) return TcpListenResult::kListenFailed;
    listener_ = std::move(fd);
    WatchListener();
    return TcpListenResult::kListening;
}

void CTcpServer::WatchListener() {
    listener_watch_ = LoopWatch(&loop_, listener_.Get(), [this] {
        // Take a burst of connections at once, up to what the backlog can hold, so that
        // connecting clients are not dropped by a full backlog between two loop passes.
        for (int i = 0; i < kTcpAcceptBurst; ++i) {
            if (AcceptOne()) continue;
            // A listener that keeps failing (out of descriptors) stays readable; leave it to
            // the step until then, so the loop does not spin on it.
            if (accept_failed_) listener_watch_.Reset();
            break;
        }
    });
}

void CTcpServer::Step() {
    if (shut_down_) return;
    if (!listener_.Valid()) {
        const uint64_t now = CSysClock::UptimeSec();
        if (!attempted_ || now - last_attempt_ >= kTcpListenRetrySec) {
            attempted_ = true;
            last_attempt_ = now;
            host_.OnListen(TryListen());
        }
        return;
    }
    Maintain();
    if (!listener_watch_.active()) WatchListener();
}

void CTcpServer::Maintain() {
    const uint64_t now = CSysClock::UptimeSec();
    auto keep = connections_.begin();
    for (auto& connection : connections_) {
        CTcpConnection& c = *connection;
        if (c.closed()) {
            host_.OnDropped(c);
            continue;
        }
        if (options_.idle_sec > 0 && now > c.last_activity_ &&
            now - c.last_activity_ > options_.idle_sec) {
            Close(c, TcpCloseReason::kIdle);
            continue;
        }
        *keep++ = std::move(connection);
    }
    connections_.erase(keep, connections_.end());
}

void CTcpServer::Close(CTcpConnection& c, TcpCloseReason reason) {
    c.Close();
    host_.OnClosed(c, reason);
}

void CTcpServer::Receive(CTcpConnection& c) {
    const ssize_t n = recv(c.socket_.Get(), receive_buffer_.data(), receive_buffer_.size(), 0);
    if (n > 0) {
        if (host_.OnReceived(c, receive_buffer_.data(), static_cast<size_t>(n)))
            c.last_activity_ = CSysClock::UptimeSec();
        return;
    }
    if (n < 0 && WouldBlock(errno)) return;  // a spurious readiness
    Close(c, TcpCloseReason::kPeerClosed);
}

bool CTcpServer::AcceptOne() {
    if (!listener_.Valid()) return false;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    platform::UniqueFd fd(accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
    accept_failed_ = false;
    if (!fd.Valid()) {
        const int err = errno;
        if (!WouldBlock(err) && err != ECONNABORTED) {
            accept_failed_ = true;
            host_.OnAcceptFailed(err);
        }
        return false;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    const int port = ntohs(addr.sin_port);
    // Connections closed since the last step no longer count; they only wait to be dropped.
    if (options_.max_connections > 0 && open_count() >= options_.max_connections) {
        host_.OnRefused(text, port, fd.Get());
        return true;
    }
    const int on = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // answers leave at once

    std::unique_ptr<CTcpConnection> c = host_.NewConnection();
    c->peer_address_ = text;
    c->peer_port_ = port;
    c->handle_ = fd.Get();
    c->socket_ = std::move(fd);
    c->last_activity_ = CSysClock::UptimeSec();
    CTcpConnection* raw = c.get();
    c->watch_ = LoopWatch(&loop_, raw->handle_, [this, raw] {
        if (!raw->closed()) Receive(*raw);
    });
    connections_.push_back(std::move(c));
    host_.OnAccepted(*raw);
    return true;
}

void CTcpServer::CloseConnection(CTcpConnection& c) {
    c.Close();
}

platform::UniqueFd CTcpServer::Release(CTcpConnection& c) {
    return c.Release();
}

TcpSendResult CTcpServer::Send(CTcpConnection& c, const uint8_t* data, size_t length) {
    if (c.closed()) return TcpSendResult::kNotOpen;
    if (SendWhole(c.socket_.Get(), data, length)) return TcpSendResult::kSent;
    Close(c, TcpCloseReason::kSendFailed);
    return TcpSendResult::kFailed;
}

}  // namespace kestrel
