/*
 * Runs the TCP server loop on top of the main loop's readiness watches. Start and later Step calls
 * open the listener through OpenTcpListener, retrying a failed attempt every kTcpListenRetrySec.
 * The listener's watch takes pending connections in bursts through AcceptOne. Each connection's
 * own watch hands one recv to the host per readiness, and Send writes directly or queues output
 * behind a writable watch that Flush drains. Closed connections stay in connections_ until
 * Maintain, run by Step, drops them, so the host can still use a connection object after it is
 * closed.
 */
#include "kestrel/net/tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "kestrel/core/sys_clock.h"

namespace kestrel {

namespace {

bool WouldBlock(int err) {
    // EINTR is grouped with the full-socket codes because, in the callers, an interrupted call is
    // simply retried at the next readiness.
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Sends what the socket takes now. False on an error other than a full socket.
bool SendAvailable(int fd, const uint8_t* data, size_t length, size_t& sent) {
    while (sent < length) {
        const ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

}  // namespace

CTcpServer::CTcpServer(ITcpServerHost& host, IMainLoop& loop, TcpServerOptions options)
    : host_(host), loop_(loop), options_(std::move(options)), receive_buffer_(kTcpReceiveSize) {
    // Without a log name no report exists, and listen outcomes reach only the host.
    if (!options_.log_name.empty())
        report_ = std::make_unique<CListenReport>(options_.log_source, options_.log_name);
}

CTcpServer::~CTcpServer() {
    // Drops every watch before the server's memory goes, so the loop never calls into a destroyed
    // server.
    Shutdown();
}

int CTcpServer::local_port() const {
    if (!listener_.Valid()) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // For a configured port of 0 this is the only way to learn the ephemeral port the kernel
    // chose.
    if (getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

size_t CTcpServer::open_count() const {
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const auto& c) { return !c->closed(); }));
}

void CTcpServer::Shutdown() {
    // Setting this flag first keeps Start and Step from ever listening again.
    shut_down_ = true;
    for (auto& connection : connections_) connection->Close();
    connections_.clear();
    // The watch is dropped before the descriptor it watches is closed.
    listener_watch_.Reset();
    listener_.Reset();
}

void CTcpServer::Start() {
    // Only the first call attempts a listen; later ones leave retries to Step.
    if (shut_down_ || attempted_) return;
    attempted_ = true;
    last_attempt_ = CSysClock::UptimeSec();
    TryListen();
}

void CTcpServer::TryListen() {
    listener_ =
        OpenTcpListener(options_.bind_address, options_.port, kTcpAcceptBurst, &last_listen_);
    if (listener_.Valid()) WatchListener();
    // Every attempt is noted; CListenReport decides whether it is worth a log line.
    if (report_)
        report_->Note(last_listen_, ListenAddressText(options_.bind_address), options_.port);
    host_.OnListen(last_listen_.result);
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
        // Example: a failure at uptime 100 is retried by the first Step at 130 or later. A Step
        // without a prior Start tries at once.
        if (!attempted_ || now - last_attempt_ >= kTcpListenRetrySec) {
            attempted_ = true;
            last_attempt_ = now;
            TryListen();
        }
        return;
    }
    Maintain();
    // Restores the watch that an accept failure dropped, at most once per step.
    if (!listener_watch_.active()) WatchListener();
}

void CTcpServer::Maintain() {
    const uint64_t now = CSysClock::UptimeSec();
    // Compacts in place: kept pointers move down to `keep`, and the moved-from tail is erased at
    // the end.
    auto keep = connections_.begin();
    for (auto& connection : connections_) {
        CTcpConnection& c = *connection;
        if (c.closed()) {
            host_.OnDropped(c);
            continue;
        }
        // With idle_sec 60 and last activity at 0, the connection survives at 60 and closes at 61.
        // The first test also keeps the unsigned subtraction from wrapping.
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
        if (host_.OnReceived(c, receive_buffer_.data(), static_cast<size_t>(n))) {
            c.last_activity_ = CSysClock::UptimeSec();
            c.last_activity_ms_ = CSysClock::UptimeMs();
            c.counted_activity_ = true;
        }
        return;
    }
    // recv returning 0 (end of stream) and any other error both fall through to kPeerClosed.
    if (n < 0 && WouldBlock(errno)) return;  // a spurious readiness
    Close(c, TcpCloseReason::kPeerClosed);
}

bool CTcpServer::AcceptOne() {
    if (!listener_.Valid()) return false;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    platform::UniqueFd fd(accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
    // Cleared on each call, so only the latest accept decides whether WatchListener drops its
    // watch.
    accept_failed_ = false;
    if (!fd.Valid()) {
        const int err = errno;
        // ECONNABORTED only means a pending peer left before it was taken; the listener still
        // works.
        if (!WouldBlock(err) && err != ECONNABORTED) {
            accept_failed_ = true;
            host_.OnAcceptFailed(err);
        }
        return false;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    const int port = ntohs(addr.sin_port);
    // A refused peer never reaches the host or the connection limit; returning true lets the burst
    // go on.
    if (!options_.allow.Admits(reinterpret_cast<const sockaddr*>(&addr))) {
        refused_log_.Note(options_.log_source.c_str(), options_.log_name, text,
                          CSysClock::UptimeMs());
        return true;  // `fd` closes here
    }
    // Connections closed since the last step no longer count; they only wait to be dropped.
    if (options_.max_connections > 0 && open_count() >= options_.max_connections) {
        CTcpConnection* idlest = options_.evict_idlest ? Idlest() : nullptr;
        if (idlest == nullptr) {
            host_.OnRefused(text, port, fd.Get());
            return true;
        }
        // Evicting one and then admitting the newcomer leaves the open count at the limit.
        idlest->Close();
        host_.OnEvicted(*idlest);
    }
    const int on = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // answers leave at once

    std::unique_ptr<CTcpConnection> c = host_.NewConnection();
    c->peer_address_ = text;
    c->peer_port_ = port;
    // The descriptor number is copied before `fd` is moved into socket_.
    c->handle_ = fd.Get();
    c->socket_ = std::move(fd);
    c->last_activity_ = CSysClock::UptimeSec();
    c->last_activity_ms_ = CSysClock::UptimeMs();
    CTcpConnection* raw = c.get();
    c->watch_ = LoopWatch(&loop_, raw->handle_, [this, raw] {
        // A connection closed earlier in the same loop pass is still in the list; the check keeps
        // it from being read.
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

// A connection that has never sent anything the host counted goes first, the one accepted
// earliest: it has not shown itself a client, and a flood of silent connections then only ever
// pushes out its own. Otherwise the one whose last counted read is oldest.
CTcpConnection* CTcpServer::Idlest() const {
    CTcpConnection* idlest = nullptr;
    for (const auto& connection : connections_) {
        CTcpConnection& c = *connection;
        if (c.closed()) continue;
        if (idlest == nullptr) {
            idlest = &c;
        } else if (c.counted_activity_ != idlest->counted_activity_) {
            if (!c.counted_activity_) idlest = &c;
        } else if (c.last_activity_ms_ < idlest->last_activity_ms_) {
            idlest = &c;
        }
    }
    return idlest;
}

TcpSendResult CTcpServer::Send(CTcpConnection& c, const uint8_t* data, size_t length) {
    if (c.closed()) return TcpSendResult::kNotOpen;
    size_t sent = 0;
    // Straight to the socket unless older output waits: the order must hold.
    if (c.queued() == 0 && !SendAvailable(c.socket_.Get(), data, length, sent)) {
        Close(c, TcpCloseReason::kSendFailed);
        return TcpSendResult::kFailed;
    }
    if (sent == length) return TcpSendResult::kSent;
    // Example: with limit 10000 and 9500 queued, a 1000-byte send (10500) closes the connection. A
    // large send that the socket takes entirely never touches the limit.
    if (c.queued() + (length - sent) > options_.output_limit) {
        Close(c, TcpCloseReason::kSendFailed);
        return TcpSendResult::kFailed;
    }
    c.Queue(data + sent, length - sent);
    // One writable watch serves every queued message until Flush empties the queue.
    if (!c.write_watch_.active()) {
        CTcpConnection* raw = &c;
        c.write_watch_ = LoopWatch(
            &loop_, c.handle_,
            [this, raw] {
                if (!raw->closed()) Flush(*raw);
            },
            Readiness::kWritable);
    }
    return TcpSendResult::kSent;
}

void CTcpServer::Flush(CTcpConnection& c) {
    size_t sent = c.output_sent_;
    if (!SendAvailable(c.socket_.Get(), c.output_.data(), c.output_.size(), sent)) {
        Close(c, TcpCloseReason::kSendFailed);
        return;
    }
    c.output_sent_ = sent;
    if (c.queued() > 0) return;
    // Once all queued output is out, the buffer is freed and the writable watch stopped, so the
    // loop no longer calls Flush for this connection.
    c.ReleaseOutput();
    c.write_watch_.Reset();
}

}  // namespace kestrel
