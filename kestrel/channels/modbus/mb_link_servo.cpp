/*
 * Turns the TCP server's callbacks into Modbus connection bookkeeping and monitor lines. The
 * server builds every connection through NewConnection, so each callback can cast its
 * CTcpConnection back to ModbusConnection. OnAccepted gives the connection an id and copies the
 * peer's address and port, which the close, evict and drop texts print later. A received block
 * goes to the host, and its frame count becomes the return value. Accepts, refusals and receives
 * set activity_, and TakeActivity reads and clears it.
 */
#include "kestrel/channels/modbus/mb_link_servo.h"

#include <cstdarg>

#include "kestrel/channels/traffic_record.h"

namespace kestrel {

namespace {

// Upper end of the connection ids: NextId counts 1, 2, … up to this value, then starts again at 1.
constexpr int32_t kMaxConnectionId = 10000000;

}  // namespace

namespace {

TcpServerOptions ServoOptions(int port, const std::string& bind_address, const std::string& channel,
                              AddressAllowList allow) {
    // 256 connections at most, idle close after 60 s, and at the limit the idlest connection is
    // closed instead of the newcomer being refused.
    TcpServerOptions options{port, bind_address, CMBLinkServo::kMaxConnections,
                             CMBLinkServo::kIdleSec, /*evict_idlest=*/true};
    // The monitor shows every attempt; the log (a service's journal) says why masters get no
    // answer.
    options.log_name = ServerLogName("Modbus TCP server", channel);
    options.log_source = "ModbusTCP";
    options.allow = std::move(allow);
    return options;
}

}  // namespace

CMBLinkServo::CMBLinkServo(IHost& host, IMainLoop& loop, int port, std::string bind_address,
                           const std::string& channel, AddressAllowList allow)
    : host_(host),
      port_(port),
      bind_address_(std::move(bind_address)),
      server_(static_cast<ITcpServerHost&>(*this), loop,
              ServoOptions(port, bind_address_, channel, std::move(allow))) {}

// Link records carry no frame bytes. Without a monitor window nothing is formatted.
void CMBLinkServo::Show(const char* fmt, ...) {
    CTrafficMonitor* monitor = host_.monitor();
    if (monitor == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    monitor->AddV(kTrafficLink, nullptr, 0, fmt, ap);
    va_end(ap);
}

// next_id_ starts at 0, so the first id is 1. Once it reaches 10000000 the next id is 1 again.
int32_t CMBLinkServo::NextId() {
    next_id_ = next_id_ >= kMaxConnectionId ? 1 : next_id_ + 1;
    return next_id_;
}

// Read-and-clear, so each burst of activity is reported by exactly one call.
bool CMBLinkServo::TakeActivity() {
    const bool activity = activity_;
    activity_ = false;
    return activity;
}

// Any result other than kSent gives false.
bool CMBLinkServo::Send(ModbusConnection& connection, const uint8_t* data, size_t length) {
    return server_.Send(connection, data, length) == TcpSendResult::kSent;
}

// Every connection the server creates is a ModbusConnection, which the static_casts in the
// callbacks rely on.
std::unique_ptr<CTcpConnection> CMBLinkServo::NewConnection() {
    return std::make_unique<ModbusConnection>();
}

void CMBLinkServo::OnListen(TcpListenResult result) {
    switch (result) {
        case TcpListenResult::kListening:
            Show("ModbusTCP服务启动成功. Bind=%s:%d", bind_address_.c_str(), port_);
            break;
        case TcpListenResult::kNoSocket:
            Show("ModbusTCP:创建监听SOCKET失败!");
            break;
        case TcpListenResult::kBadAddress:
        // A bad address and a failed bind show the same text.
        case TcpListenResult::kBindFailed:
            Show("ModbusTCP: Socket绑定失败! Servo=%s:%d", bind_address_.c_str(), port_);
            break;
        case TcpListenResult::kListenFailed:
            Show("ModbusTCP: 监听失败 Servo=%s:%d", bind_address_.c_str(), port_);
            break;
    }
}

void CMBLinkServo::OnAcceptFailed(int error) {
    Show("ModbusTCP: Accept Err! Code=%d", error);
}

void CMBLinkServo::OnRefused(const std::string& address, int port, int handle) {
    // A refused connection still counts as activity, although no connection is kept.
    activity_ = true;
    Show("ModbusTCP: 客户端登录拒绝! 原因:限制客户端数量256个! Addr=%s:%d Handle=%d",
         address.c_str(), port, handle);
}

void CMBLinkServo::OnAccepted(CTcpConnection& connection) {
    auto& c = static_cast<ModbusConnection&>(connection);
    activity_ = true;
    c.id = NextId();
    // Copied while the socket is open, so the texts shown after it closes can still print the
    // peer.
    c.address = c.peer_address();
    c.port = c.peer_port();
    Show("ModbusTCP: 客户端接入 ID=%d{%s:%d} Handle:%d", c.id, c.address.c_str(), c.port,
         c.handle());
}

bool CMBLinkServo::OnReceived(CTcpConnection& connection, const uint8_t* data, size_t length) {
    activity_ = true;
    // True only when the host found at least one frame in the block. A block holding only part of
    // a frame returns false.
    return host_.OnReceived(static_cast<ModbusConnection&>(connection), data, length) > 0;
}

void CMBLinkServo::OnClosed(CTcpConnection& connection, TcpCloseReason reason) {
    const auto& c = static_cast<const ModbusConnection&>(connection);
    switch (reason) {
        case TcpCloseReason::kPeerClosed:
            Show("ModbusTCP: 客户端断开,原因:Read Check. ID=%d{%s:%d} Handle=%d", c.id,
                 c.address.c_str(), c.port, c.handle());
            break;
        case TcpCloseReason::kIdle:
            Show("ModbusTCP: 客户端通讯超时(60s). ID=%d{%s:%d} Handle=%d", c.id, c.address.c_str(),
                 c.port, c.handle());
            break;
        case TcpCloseReason::kSendFailed:
            Show("MultiLink: 数据发送失败,链路拆除. Client=%s:%d", c.address.c_str(), c.port);
            break;
    }
}

void CMBLinkServo::OnEvicted(CTcpConnection& connection) {
    const auto& c = static_cast<const ModbusConnection&>(connection);
    Show("ModbusTCP: 客户端数量已达上限256个, 断开最久未通讯的客户端. ID=%d{%s:%d} Handle=%d", c.id,
         c.address.c_str(), c.port, c.handle());
}

void CMBLinkServo::OnDropped(CTcpConnection& connection) {
    const auto& c = static_cast<const ModbusConnection&>(connection);
    Show("ModbusTCP: 清理无效客户端. ID=%d{%s:%d} Handle=%d", c.id, c.address.c_str(), c.port,
         c.handle());
}

}  // namespace kestrel
