#include "common/platform/msg_socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/byte_order.h"
#include "common/platform/paths.h"

namespace kestrel::platform {
namespace {

constexpr size_t kDatagramSize = 4 + 8 + 8;

struct AbstractAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// Abstract address "\0kestrel/<name>"; a name too long for the address is shortened by a hash.
bool MakeAddress(std::string_view long_name, AbstractAddress& a) {
    constexpr std::string_view kPrefix = "kestrel/";
    const std::string name = FitName(long_name, sizeof(a.addr.sun_path) - 1 - kPrefix.size());
    if (1 + kPrefix.size() + name.size() > sizeof(a.addr.sun_path)) return false;
    a.addr.sun_family = AF_UNIX;
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, kPrefix.data(), kPrefix.size());
    std::memcpy(a.addr.sun_path + 1 + kPrefix.size(), name.data(), name.size());
    a.len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kPrefix.size() + name.size());
    return true;
}

std::string PidName(pid_t pid) {
    return "pid/" + std::to_string(pid);
}

int Post(std::string_view name, uint32_t msg, uint64_t wparam, uint64_t lparam) {
    AbstractAddress a;
    if (name.empty() || !MakeAddress(name, a)) return -1;
    UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return -1;
    uint8_t buf[kDatagramSize];
    StoreLE(buf, msg);
    StoreLE(buf + 4, wparam);
    StoreLE(buf + 12, lparam);
    ssize_t n;
    do {
        n = ::sendto(s.Get(), buf, sizeof(buf), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(buf)) ? 0 : -1;
}

}  // namespace

bool IsProgramListening(std::string_view name) {
    AbstractAddress a;
    if (name.empty() || !MakeAddress(name, a)) return false;
    UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A datagram connect only names the peer: it succeeds exactly when the name is bound.
    return s.Valid() && ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
}

namespace {

UniqueFd BindSocket(std::string_view name) {
    AbstractAddress a;
    if (!MakeAddress(name, a)) return UniqueFd();
    UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) return s;
    const int on = 1;
    // Credentials come with every datagram so messages from other users can be dropped.
    if (::setsockopt(s.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(s.Get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
        return UniqueFd();
    }
    return s;
}

// Reads the waiting datagrams of one socket; those of the wrong size or from another user are
// dropped.
int Drain(int fd, std::vector<ProgramMessage>& out) {
    int count = 0;
    for (;;) {
        uint8_t buf[kDatagramSize + 1];
        iovec iov{buf, sizeof(buf)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool same_user = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                same_user = cred.uid == ::getuid();
            }
        }
        if (!same_user || n != static_cast<ssize_t>(kDatagramSize) || (mh.msg_flags & MSG_TRUNC))
            continue;
        out.push_back(
            {LoadLE<uint32_t>(buf), LoadLE<uint64_t>(buf + 4), LoadLE<uint64_t>(buf + 12)});
        ++count;
    }
    return count;
}

}  // namespace

int PostProgramMessage(std::string_view window_property_name, uint32_t msg, uint64_t wparam,
                       uint64_t lparam) {
    return Post(window_property_name, msg, wparam, lparam);
}

int PostProgramMessage(pid_t pid, uint32_t msg, uint64_t wparam, uint64_t lparam) {
    if (pid <= 0) return -1;
    return Post(PidName(pid), msg, wparam, lparam);
}

int CMessageReceiver::Bind(std::string_view window_property_name) {
    Close();
    UniqueFd by_name = BindSocket(window_property_name);
    UniqueFd by_pid = BindSocket(PidName(::getpid()));
    UniqueFd poll(::epoll_create1(EPOLL_CLOEXEC));
    if (!by_name.Valid() || !by_pid.Valid() || !poll.Valid()) return -1;
    for (int fd : {by_name.Get(), by_pid.Get()}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(poll.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
    }
    by_name_ = std::move(by_name);
    by_pid_ = std::move(by_pid);
    poll_ = std::move(poll);
    return 0;
}

void CMessageReceiver::Close() {
    poll_.Reset();
    by_name_.Reset();
    by_pid_.Reset();
}

int CMessageReceiver::Receive(std::vector<ProgramMessage>& out) {
    if (!poll_.Valid()) return -1;
    return Drain(by_name_.Get(), out) + Drain(by_pid_.Get(), out);
}

}  // namespace kestrel::platform
