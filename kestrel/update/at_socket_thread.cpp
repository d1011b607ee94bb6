/*
 * Runs the update link as a loop on its own thread. Each step runs the probe, sends what was
 * queued, connects when both the 30 s spacing and the probe gate allow, reads and hands on frames,
 * and once per second checks idle time and keep-alive. Queue is the one entry point guarded by a
 * mutex. The other state is touched only by the stepping thread, or by the caller of Step when no
 * thread runs. Stop must come before destruction of the sink, since the thread calls into it.
 */
#include "kestrel/update/at_socket_thread.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/update/at_link_names.h"

namespace kestrel {

namespace {

int64_t Now() {
    return static_cast<int64_t>(CSysClock::UptimeSec());
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

CATSocketThread::CATSocketThread(ATLinkConfig config, IATLinkSink& sink)
    : config_(std::move(config)), sink_(sink), codec_(config_.keys), reader_(codec_, &stop_) {}

CATSocketThread::~CATSocketThread() {
    Stop();
}

void CATSocketThread::Start() {
    if (thread_.joinable()) return;
    stop_ = false;
    // Close with tell unset, so shutting down does not report kATClosed to the sink.
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            Step();
            SleepMs(kStepMs);
        }
        Close(nullptr, false);
    });
}

void CATSocketThread::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Also covers a link driven by hand through Step with no thread; Close returns at once when no
    // socket is open.
    Close(nullptr, false);
    probe_.Close();
}

void CATSocketThread::Queue(uint16_t type, uint16_t flags, std::vector<uint8_t> payload) {
    std::lock_guard<std::mutex> lock(out_mu_);
    outgoing_.push_back({type, flags, std::move(payload)});
}

void CATSocketThread::Step() {
    if (config_.host.empty()) return;
    if (stop_.load()) return;
    const int64_t now = Now();
    probe_.Step(config_.host, config_.probe_port, static_cast<uint64_t>(now));

    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(out_mu_);
        // The swap empties the shared queue under the lock, so sending happens without holding
        // out_mu_ and Queue callers never wait on socket writes.
        out.swap(outgoing_);
    }
    for (const Outgoing& m : out) {
        // Messages still in out when the link is down are discarded with this local vector.
        if (!connected_) break;
        // The file set that answers this request is the one large body the link takes.
        if (m.type == kATFileSet) codec_.ExpectLargeBody();
        Send(m, now);
    }

    if (!connected_) {
        if (last_attempt_ && now - *last_attempt_ < kConnectInterval) return;
        if (!probe_.MayConnect(static_cast<uint64_t>(now))) return;
        if (!Connect(now)) return;
    }
    Receive();

    // idle_ goes up once per distinct second and is reset by any received message. The 31st second
    // without one closes the link. A keep-alive goes out when 10 s have passed since the last
    // complete send.
    if (connected_ && last_second_ != now) {
        last_second_ = now;
        if (++idle_ > kIdleLimit) {
            idle_ = 0;
            Close(nullptr, true);
        } else if (now - last_send_ >= kKeepAliveAfter) {
            Send({kATKeepAlive, 0, {}}, now);
        }
    }
}

bool CATSocketThread::Connect(int64_t now) {
    last_attempt_ = now;
    ++connect_attempts_;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(config_.port);
    bool ok = ResolveATHost(config_.host, to.sin_addr);
    if (ok) {
        sock_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ok = sock_.Valid();
    }
    // The socket is non-blocking, so connect normally fails with EINPROGRESS. The poll loop then
    // waits in 100 ms slices so the stop flag can end it. SO_ERROR gives the real outcome.
    if (ok && ::connect(sock_.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ok = errno == EINPROGRESS;
        // Wait for the outcome; the kernel bounds it, the stop flag ends it early.
        while (ok) {
            pollfd p{sock_.Get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, kConnectPollMs);
            if (r > 0) break;
            if ((r < 0 && errno != EINTR) || stop_.load()) ok = false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (ok && (::getsockopt(sock_.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0))
            ok = false;
    }
    if (!ok) {
        sock_.Reset();
        // Every failure, including a host that does not resolve, reports kATConnectFailed and
        // leaves no socket open.
        sink_.OnLinkEvent(kATConnectFailed);
        return false;
    }
    // Moves the attempt time back so a reconnect after a drop may come 15 s after this connect
    // rather than 30 s. Example: connect at 100 sets last_attempt_ to 85, so the next attempt is
    // allowed from 115.
    last_attempt_ = now - (kConnectInterval - kRetryAfterConnected);
    idle_ = 0;
    last_send_ = now;
    last_second_ = now;
    reader_.Reset();
    connected_ = true;
    sink_.OnLinkEvent(kATConnected);
    return true;
}

void CATSocketThread::Receive() {
    rx_.resize(kReadSize);
    std::vector<ATMessage> messages;
    const char* broken = nullptr;
    // At most 32 reads of 64 KiB per step. A read that would block ends the step normally.
    for (int i = 0; i < kReadsPerStep && !stop_.load(); ++i) {
        const ssize_t n = ::recv(sock_.Get(), rx_.data(), rx_.size(), 0);
        if (n > 0) {
            reader_.Feed(rx_.data(), static_cast<size_t>(n), messages);
            if (reader_.Failed()) {
                broken = "The update server sent bad frames only; the connection is closed.";
                break;
            }
            // Handed on at once: the thread never holds more than the body it just read.
            if (!messages.empty()) {
                idle_ = 0;
                sink_.OnLinkMessages(std::move(messages));
                messages.clear();
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        // Reached when recv returns 0 because the peer closed, or on any other error.
        broken = "检测到连接已断开(R4).";
        break;
    }
    // Messages decoded in the feed that failed the reader still reach the sink before kATClosed is
    // sent.
    if (!messages.empty()) {
        idle_ = 0;
        sink_.OnLinkMessages(std::move(messages));
    }
    if (broken != nullptr) Close(broken, true);
}

bool CATSocketThread::Send(const Outgoing& m, int64_t now) {
    const std::vector<uint8_t> frame =
        codec_.Encode(m.type, m.flags, m.payload.data(), m.payload.size());
    if (frame.empty()) return false;
    size_t off = 0;
    int would_block = 0;
    // The whole frame is written before returning. Any progress resets the would-block count, so
    // only about 1025 ms of consecutive blocked writes gives up the link.
    while (off < frame.size()) {
        const ssize_t n = ::send(sock_.Get(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            would_block = 0;
            if (off < frame.size()) SleepMs(1);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Half a frame would leave the peer reading garbage: the connection ends instead.
            if (++would_block > kWouldBlockRetries || stop_.load()) {
                Close("检测到连接已断开(T1).", true);
                return false;
            }
            SleepMs(1);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            Close("检测到连接已断开(T1).", true);
            return false;
        }
    }
    // Only a complete frame moves the keep-alive clock.
    last_send_ = now;
    return true;
}

void CATSocketThread::Close(const char* why, bool tell) {
    // A second call does nothing, which makes repeated closes from Stop, the thread and errors
    // harmless. Resetting the reader drops any partial frame bytes.
    if (!sock_.Valid()) return;
    if (why != nullptr) Log(kLogInfo, kATSource, why);
    sock_.Reset();
    reader_.Reset();
    connected_ = false;
    if (tell) sink_.OnLinkEvent(kATClosed);
}

}  // namespace kestrel
