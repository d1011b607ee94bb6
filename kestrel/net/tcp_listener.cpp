/*
 * Opens a non-blocking IPv4 TCP listener from a bind text and a port, and turns the outcome into
 * log text. OpenTcpListener records in *outcome which step failed and its errno. ListenReasonText
 * formats that outcome. CListenReport::Note compares it with the last failure, so a retry loop
 * logs each distinct failure once and logs recovery once.
 */
#include "kestrel/net/tcp_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <system_error>

#include "common/format.h"
#include "kestrel/core/log.h"

namespace kestrel {

namespace {

constexpr size_t kMinBindText = 7;  // shorter texts cannot be an address: listen on all
constexpr int kFirstFreePort = 1024;

}  // namespace

std::string ListenAddressText(const std::string& bind_text) {
    // Texts shorter than seven characters, including the empty text, mean every interface. Any
    // text of seven or more characters passes unchanged and must then parse as an IPv4 address.
    if (bind_text.size() < kMinBindText || bind_text == "0.0.0.0") return "0.0.0.0";
    return bind_text;
}

platform::UniqueFd OpenTcpListener(const std::string& bind_text, int port, int backlog,
                                   TcpListenOutcome* outcome) {
    // outcome must not be null, because every path writes it.
    const auto fail = [outcome](TcpListenResult result, int error) {
        *outcome = TcpListenOutcome{result, error};
        return platform::UniqueFd();
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 passes this check, and bind then takes a port the system chooses.
    if (inet_pton(AF_INET, ListenAddressText(bind_text).c_str(), &addr.sin_addr) != 1 || port < 0 ||
        port > 65535)
        return fail(TcpListenResult::kBadAddress, 0);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return fail(TcpListenResult::kNoSocket, errno);
    const int on = 1;
    // SO_REUSEADDR lets a restarted server bind the port while old connections on it are still in
    // TIME_WAIT.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(TcpListenResult::kBindFailed, errno);
    if (listen(fd.Get(), backlog) != 0) return fail(TcpListenResult::kListenFailed, errno);
    *outcome = TcpListenOutcome{};
    return fd;
}

std::string ListenReasonText(const TcpListenOutcome& outcome, int port) {
    const char* step = "";
    switch (outcome.result) {
        case TcpListenResult::kListening:
            return "listening";
        case TcpListenResult::kBadAddress:
            return "not an IPv4 address and port";
        case TcpListenResult::kNoSocket:
            step = "socket";
            break;
        case TcpListenResult::kBindFailed:
            step = "bind";
            break;
        case TcpListenResult::kListenFailed:
            step = "listen";
            break;
    }
    if (outcome.error == 0) return std::string(step) + ": refused by the server library";
    // std::error_code's message is thread-safe (strerror is not).
    std::string text = std::string(step) + ": " + std::generic_category().message(outcome.error);
    // The capability hint is added only for EACCES on ports 1..1023.
    if (outcome.error == EACCES && port > 0 && port < kFirstFreePort)
        text += " (a port below 1024 needs the capability CAP_NET_BIND_SERVICE)";
    return text;
}

std::string ServerLogName(const std::string& kind, const std::string& name) {
    // An empty name gives the kind alone; kind "HTTP" with name "north" gives "HTTP north".
    return name.empty() ? kind : kind + " " + name;
}

CListenReport::CListenReport(std::string source, std::string server)
    : source_(std::move(source)), server_(std::move(server)) {}

void CListenReport::Note(const TcpListenOutcome& outcome, const std::string& address, int port) {
    if (outcome.result == TcpListenResult::kListening) {
        if (failing_) {
            Log(kLogInfo, source_.c_str(),
                FormatText("%s listens on %s:%d again.", server_.c_str(), address.c_str(), port));
        }
        failing_ = false;
        return;
    }
    // The first failure, or a different one, is logged. An identical outcome while already failing
    // is not. A success after a failure logs once that the server listens again.
    if (failing_ && outcome == last_) return;  // the same failure at the next retry
    failing_ = true;
    last_ = outcome;
    Log(kLogWarning, source_.c_str(),
        FormatText("%s cannot listen on %s:%d: %s; tried again every 30 s.", server_.c_str(),
                   address.c_str(), port, ListenReasonText(outcome, port).c_str()));
}

}  // namespace kestrel
