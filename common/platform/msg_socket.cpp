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
#include "common/platform/runtime_dir.h"

namespace kestrel::platform {
namespace {

constexpr size_t kDatagramSize = 4 + 8 + 8;

constexpr std::string_view kSocketSuffix = ".msg";
// Room a name must have at least once the directory is in the address.
constexpr size_t kMinNameRoom = 24;

struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    std::string path;
};

// "<runtime dir>/<name>.msg"; a name too long for the address is shortened by a hash. False
// when the directory leaves too little room.
bool MakeAddress(std::string_view long_name, SocketAddress& a) {
    const std::string dir = RuntimeDirPath() + "/";
    const size_t room = sizeof(a.addr.sun_path) - 1;  // the terminating NUL
    if (dir.size() + kSocketSuffix.size() + kMinNameRoom > room) return false;
    a.path = dir + FitName(long_name, room - dir.size() - kSocketSuffix.size()) +
             std::string(kSocketSuffix);
    a.addr.sun_family = AF_UNIX;
    std::memcpy(a.addr.sun_path, a.path.c_str(), a.path.size() + 1);
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + a.path.size() + 1);
    return true;
}

std::string PidName(pid_t pid) {
    return "pid-" + std::to_string(pid);
}

// A datagram connect only names the peer: it succeeds exactly when someone is bound there.
bool Listening(const SocketAddress& a) {
    UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return s.Valid() && ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
}

int Post(std::string_view name, uint32_t msg, uint64_t wparam, uint64_t lparam) {
    SocketAddress a;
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
    SocketAddress a;
    return !name.empty() && MakeAddress(name, a) && Listening(a);
}

namespace {

// Binds "<runtime dir>/<name>.msg". A socket file left by a program that ended is replaced; one
// that a program listens on is not (EADDRINUSE). `path` receives the file bound.
UniqueFd BindSocket(std::string_view name, std::string& path) {
    SocketAddress a;
    if (!MakeAddress(name, a)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    if (Listening(a)) {
        errno = EADDRINUSE;
        return UniqueFd();
    }
    UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) return s;
    ::unlink(a.path.c_str());
    const int on = 1;
    // Credentials come with every datagram so messages from other users are dropped even where
    // the directory would let them in (root).
    if (::setsockopt(s.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(s.Get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
        return UniqueFd();
    }
    path = a.path;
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
    error_ = PrepareRuntimeDir();
    if (error_ != 0) return -1;
    UniqueFd by_name = BindSocket(window_property_name, name_path_);
    if (!by_name.Valid()) {
        error_ = errno;
        return -1;
    }
    UniqueFd by_pid = BindSocket(PidName(::getpid()), pid_path_);
    if (!by_pid.Valid()) error_ = errno;
    UniqueFd poll(::epoll_create1(EPOLL_CLOEXEC));
    if (!poll.Valid() && error_ == 0) error_ = errno;
    by_name_ = std::move(by_name);
    by_pid_ = std::move(by_pid);
    if (!by_pid_.Valid() || !poll.Valid()) {
        Close();
        return -1;
    }
    for (int fd : {by_name_.Get(), by_pid_.Get()}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(poll.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            error_ = errno;
            Close();
            return -1;
        }
    }
    poll_ = std::move(poll);
    return 0;
}

void CMessageReceiver::Close() {
    poll_.Reset();
    // The socket files go with the sockets, so the next program of the name binds at once.
    for (std::string* path : {&name_path_, &pid_path_}) {
        if (!path->empty()) ::unlink(path->c_str());
        path->clear();
    }
    by_name_.Reset();
    by_pid_.Reset();
}

int CMessageReceiver::Receive(std::vector<ProgramMessage>& out) {
    if (!poll_.Valid()) return -1;
    return Drain(by_name_.Get(), out) + Drain(by_pid_.Get(), out);
}

}  // namespace kestrel::platform
