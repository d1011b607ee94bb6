#include "kestrel/channels/modbus/mb_link_servo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>

#include "kestrel/channels/traffic_record.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {

namespace {

constexpr int kBacklog = 32;
constexpr int kWaitMs = 5;
constexpr size_t kSendChunk = 8192;
constexpr int kSendTries = 64;
constexpr int kSendPauseMs = 1;
constexpr int32_t kMaxConnectionId = 10000000;
constexpr size_t kMinBindText = 7;  // shorter texts cannot be an address: listen on all

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

CMBLinkServo::CMBLinkServo(IHost& host, int port, std::string bind_address)
    : host_(host), port_(port), bind_address_(std::move(bind_address)),
      receive_buffer_(kReceiveSize) {}

CMBLinkServo::~CMBLinkServo() { Shutdown(); }

void CMBLinkServo::Show(const char* fmt, ...) {
    CTrafficMonitor* monitor = host_.monitor();
    if (monitor == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    monitor->AddV(kTrafficLink, nullptr, 0, fmt, ap);
    va_end(ap);
}

int CMBLinkServo::local_port() const {
    if (!listener_.Valid()) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void CMBLinkServo::Shutdown() {
    shut_down_ = true;
    for (auto& connection : connections_) connection->Close();
    connections_.clear();
    listener_watch_.Reset();
    listener_.Reset();
}

int32_t CMBLinkServo::NextId() {
    next_id_ = next_id_ >= kMaxConnectionId ? 1 : next_id_ + 1;
    return next_id_;
}

void CMBLinkServo::TryListen() {
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        Show("ModbusTCP:创建监听SOCKET失败!");
        return;
    }
    const int on = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool usable = port_ >= 0 && port_ <= 65535;
    if (bind_address_.size() >= kMinBindText && bind_address_ != "0.0.0.0")
        usable = usable && inet_pton(AF_INET, bind_address_.c_str(), &addr.sin_addr) == 1;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (!usable || bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Show("ModbusTCP: Socket绑定失败! Servo=%s:%d", bind_address_.c_str(), port_);
        return;
    }
    if (listen(fd.Get(), kBacklog) != 0) {
        Show("ModbusTCP: 监听失败 Servo=%s:%d", bind_address_.c_str(), port_);
        return;
    }
    listener_ = std::move(fd);
    Show("ModbusTCP服务启动成功. Bind=%s:%d", bind_address_.c_str(), port_);
    // With a main loop, readiness comes from the loop and the tick no longer has to wait.
    loop_ = MainLoop();
    WatchListener();
}

void CMBLinkServo::WatchListener() {
    listener_watch_ = LoopWatch(loop_, listener_.Get(), [this] {
        // Take a burst of connections at once, up to what the backlog can hold, so that
        // connecting masters are not dropped by a full backlog between two loop passes.
        for (int i = 0; i < kBacklog; ++i) {
            if (AcceptOne()) continue;
            // A listener that keeps failing (out of descriptors) stays readable; leave it to
            // the tick until then, so the loop does not spin on it.
            if (accept_failed_) listener_watch_.Reset();
            break;
        }
    });
}

void CMBLinkServo::Maintain() {
    const uint64_t now = CSysClock::UptimeSec();
    auto keep = connections_.begin();
    for (auto& connection : connections_) {
        ModbusConnection& c = *connection;
        if (c.closed()) {
            Show("ModbusTCP: 清理无效客户端. ID=%d{%s:%d} Handle=%d", c.id, c.address.c_str(), c.port,
                 c.handle);
            continue;
        }
        if (now > c.last_activity && now - c.last_activity > kIdleSec) {
            Show("ModbusTCP: 客户端通讯超时(60s). ID=%d{%s:%d} Handle=%d", c.id, c.address.c_str(),
                 c.port, c.handle);
            c.Close();
            continue;
        }
        *keep++ = std::move(connection);
    }
    connections_.erase(keep, connections_.end());
}

bool CMBLinkServo::Step() {
    if (shut_down_) return false;
    if (!listener_.Valid()) {
        const uint64_t now = CSysClock::UptimeSec();
        if (!attempted_ || now - last_attempt_ >= kListenRetrySec) {
            attempted_ = true;
            last_attempt_ = now;
            TryListen();
        }
        return false;
    }
    Maintain();
    if (loop_ != nullptr && !listener_watch_.active()) WatchListener();

    poll_fds_.clear();
    for (const auto& connection : connections_)
        poll_fds_.push_back(pollfd{connection->socket.Get(), POLLIN, 0});
    poll_fds_.push_back(pollfd{listener_.Get(), POLLIN, 0});
    const int wait_ms = loop_ != nullptr ? 0 : kWaitMs;
    if (poll(poll_fds_.data(), poll_fds_.size(), wait_ms) <= 0) return false;

    bool activity = false;
    for (size_t i = 0; i < connections_.size(); ++i) {
        if (poll_fds_[i].revents == 0 || connections_[i]->closed()) continue;
        if (Receive(*connections_[i])) activity = true;
    }
    if (poll_fds_.back().revents != 0 && AcceptOne()) activity = true;
    return activity;
}

bool CMBLinkServo::Receive(ModbusConnection& c) {
    const ssize_t n = recv(c.socket.Get(), receive_buffer_.data(), receive_buffer_.size(), 0);
    if (n > 0) {
        if (host_.OnReceived(c, receive_buffer_.data(), static_cast<size_t>(n)) > 0)
            c.last_activity = CSysClock::UptimeSec();
        return true;
    }
    if (n < 0 && WouldBlock(errno)) return false;  // readiness already consumed elsewhere
    Show("ModbusTCP: 客户端断开,原因:Read Check. ID=%d{%s:%d} Handle=%d", c.id, c.address.c_str(),
         c.port, c.handle);
    c.Close();
    return false;
}

size_t CMBLinkServo::OpenConnections() const {
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const auto& c) { return !c->closed(); }));
}

bool CMBLinkServo::AcceptOne() {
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
            Show("ModbusTCP: Accept Err! Code=%d", err);
        }
        return false;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    const int port = ntohs(addr.sin_port);
    // Connections closed since the last step no longer count; they are only waiting to be
    // cleaned up.
    if (OpenConnections() >= kMaxConnections) {
        Show("ModbusTCP: 客户端登录拒绝! 原因:限制客户端数量256个! Addr=%s:%d Handle=%d", text, port,
             fd.Get());
        return true;
    }
    const int on = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // answers leave at once

    auto c = std::make_unique<ModbusConnection>();
    c->id = NextId();
    c->address = text;
    c->port = port;
    c->handle = fd.Get();
    c->socket = std::move(fd);
    c->last_activity = CSysClock::UptimeSec();
    ModbusConnection* raw = c.get();
    c->watch = LoopWatch(loop_, raw->handle, [this, raw] {
        if (!raw->closed()) Receive(*raw);
    });
    Show("ModbusTCP: 客户端接入 ID=%d{%s:%d} Handle:%d", c->id, text, port, c->handle);
    connections_.push_back(std::move(c));
    return true;
}

bool CMBLinkServo::Send(ModbusConnection& c, const uint8_t* data, size_t length) {
    if (c.closed()) return false;
    size_t sent = 0;
    int tries = 0;
    while (sent < length) {
        const size_t chunk = std::min(kSendChunk, length - sent);
        const ssize_t n = send(c.socket.Get(), data + sent, chunk, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            tries = 0;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (++tries >= kSendTries) break;
            pollfd p{c.socket.Get(), POLLOUT, 0};
            poll(&p, 1, kSendPauseMs);  // at most the pause; earlier once there is room
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (sent == length) return true;
    Show("MultiLink: 数据发送失败,链路拆除. Client=%s:%d", c.address.c_str(), c.port);
    c.Close();
    return false;
}

}  // namespace kestrel
