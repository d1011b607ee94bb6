/*
 * Judges whether the update server answers on UDP, and lets TCP connects through only after it
 * has. Step opens a non-blocking socket on first use and sends a header-only datagram once the
 * current interval has passed. It then reads the waiting replies. A reply counts only if it comes
 * from the address last resolved and passes IsValidATDatagram. A counted reply stamps last_answer_
 * and gives back the one stale attempt that MayConnect hands out.
 */
#include "kestrel/update/at_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "kestrel/update/at_datagram.h"

namespace kestrel {

// A numeric IPv4 address is used as it stands with no lookup; otherwise the first IPv4 result of
// getaddrinfo is copied out.
bool ResolveATHost(const std::string& host, in_addr& out) {
    if (host.empty()) return false;
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    out = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return true;
}

bool CATProbe::Open() {
    if (fd_.Valid()) return true;
    fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.Valid()) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 on any address lets the kernel choose the local port, so replies to the probes can
    // arrive on this socket.
    if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        fd_.Reset();
        return false;
    }
    return true;
}

void CATProbe::Step(const std::string& host, uint16_t port, uint64_t now) {
    if (host.empty() || !Open()) return;
    // With kFastProbes at 3 and no answer yet, probes 1 to 4 go one second apart, because sent_ is
    // still 0 to 3 when checked. From then on sent_ is above 3 and probes go every 10 s. Once any
    // answer is in, they go every 60 s.
    const uint64_t interval = last_answer_          ? kAnsweredInterval
                              : sent_ > kFastProbes ? kSlowInterval
                                                    : kFastInterval;
    if (!last_sent_ || now - *last_sent_ >= interval) {
        last_sent_ = now;
        ++sent_;  // an attempt that cannot resolve counts too, so a bad name is not asked every
                  // second
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (ResolveATHost(host, to.sin_addr)) {
            // Replies are matched against this address, so a host that resolves elsewhere later
            // makes replies from the old address stop counting.
            server_ = to.sin_addr;
            static const std::vector<uint8_t> probe = EncodeATDatagram(0, nullptr, 0, false);
            ::sendto(fd_.Get(), probe.data(), probe.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
    uint8_t buf[2048];
    for (int i = 0; i < kMaxReads; ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_.Get(), buf, sizeof buf, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        if (from.sin_addr.s_addr != server_.s_addr) continue;
        if (IsValidATDatagram(buf, static_cast<size_t>(n))) {
            last_answer_ = now;
            stale_attempt_used_ = false;
        }
    }
}

bool CATProbe::MayConnect(uint64_t now) {
    if (!last_answer_) return false;
    // With an answer at 100, calls up to now 400 pass. At 401 the first call passes and spends the
    // stale attempt; later calls fail until Step records a new answer.
    if (now - *last_answer_ <= kStaleAnswer) return true;
    if (stale_attempt_used_) return false;
    stale_attempt_used_ = true;
    return true;
}

}  // namespace kestrel
