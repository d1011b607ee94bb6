/*
 * Client end of a remote monitor connection. Connect opens a blocking TCP socket with Nagle off
 * and clears the frame reader and message queue, so nothing from an earlier connection can be
 * taken. Send encodes frames through the peer's deflater. Pump feeds received bytes to the reader,
 * which appends complete messages to received_. Take and Expect then pick messages out of that
 * queue by kind.
 */
#include "kestrel/remote_monitor/rm_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "kestrel/remote_monitor/rm_frame.h"

namespace kestrel {

bool CRMPeer::Connect(const std::string& host, int port) {
    // Closing first means a failed Connect leaves the peer closed, not on its old connection.
    Close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only "localhost" is mapped; any other host must already be dotted IPv4, since inet_pton
    // resolves no names.
    const std::string dotted = host == "localhost" ? "127.0.0.1" : host;
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, dotted.c_str(), &addr.sin_addr) != 1)
        return false;
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    const int on = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = std::move(fd);
    reader_.Reset();
    received_.clear();
    return true;
}

void CRMPeer::Close() {
    fd_.Reset();
}

bool CRMPeer::SendBytes(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (fd_.Valid() && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Zero or any error other than EINTR ends the send, possibly after part of the bytes went
        // out.
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return fd_.Valid();
}

bool CRMPeer::Send(uint32_t kind, const uint8_t* payload, size_t size, uint32_t seq) {
    return SendBytes(EncodeFrame(kind, 0, seq, payload, size, deflater_));
}

bool CRMPeer::Pump(int timeout_ms) {
    if (!fd_.Valid()) return false;
    int wait = timeout_ms;
    for (;;) {
        pollfd p{fd_.Get(), POLLIN, 0};
        const int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        // A timeout is not a failure: the connection is still open, nothing arrived yet.
        if (r <= 0) return true;
        const ssize_t n = recv(fd_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // recv returning 0 means the gateway closed; resetting fd_ makes closed() true and later
        // Pumps return false.
        if (n <= 0) {
            fd_.Reset();
            return false;
        }
        reader_.Feed(buffer_.data(), static_cast<size_t>(n), received_);
        wait = 0;  // take what else is there without waiting
    }
}

bool CRMPeer::Take(uint32_t kind, RMMessage& out) {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
        if (kind != kAnyKind && it->kind != kind) continue;
        out = std::move(*it);
        received_.erase(it);
        return true;
    }
    return false;
}

bool CRMPeer::Expect(uint32_t kind, RMMessage& out, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (Take(kind, out)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        // The last Take picks up messages the final Pump fed in, even when it saw the close.
        if (left <= 0 || !Pump(static_cast<int>(left))) return Take(kind, out);
    }
}

}  // namespace kestrel
