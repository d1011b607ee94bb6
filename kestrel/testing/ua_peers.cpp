/*
 * Drives two OPC UA test peers. UaTestServer forks node on the test server script, with pipes on
 * its stdin and stdout. Start waits for READY and Command sends one line and waits for an answer,
 * both through ReadLine's buffer, so unread output carries over between calls. TcpProxy listens on
 * a loopback port the kernel picks and runs one thread that polls a wake pipe, the listener and
 * every client/server socket pair. Cut and the destructor reach that thread only through the wake
 * pipe and atomics.
 */
#include "kestrel/testing/ua_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kestrel::testing {

namespace {

// Falls back to the current directory when KESTREL_TEST_DATA is unset.
std::string SourceDir() {
    const char* dir = std::getenv("KESTREL_TEST_DATA");
    return dir ? dir : ".";
}

}  // namespace

UaTestServer::UaTestServer(int port, std::string pki, std::string user)
    : port_(port), pki_(std::move(pki)), user_(std::move(user)) {}

// The server is asked to quit and is then killed anyway; Kill also reaps it.
UaTestServer::~UaTestServer() {
    if (pid_ > 0) {
        Command("quit");
        Kill();
    }
}

bool UaTestServer::Start() {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of node, and dup2 clears that flag on the
    // copies, so only stdin and stdout carry over into the child.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
    const std::string script = SourceDir() + "/tests/peers/opcua/ua_test_server.js";
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"node", script, "--port", port, "--pki", pki_};
    if (!user_.empty()) {
        args.push_back("--user");
        args.push_back(user_);
    }
    pid_ = ::fork();
    // If exec fails the child exits with 127. The parent then reads end of output, ReadLine
    // returns empty, and Start returns false.
    if (pid_ == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    buffer_.clear();
    // The first start makes the server's certificate: allow for the key generation.
    for (;;) {
        // Output lines before READY are skipped. An empty result means timeout or closed output,
        // so an empty line from the server also ends Start with false.
        const std::string line = ReadLine(60000);
        if (line.empty()) return false;
        if (line.rfind("READY", 0) == 0) return true;
    }
}

void UaTestServer::Kill() {
    // pid_ is reset to -1 below, so a second call does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(in_);
    ::close(out_);
    in_ = out_ = -1;
}

std::string UaTestServer::Command(const std::string& line) {
    // Nothing is sent after Kill or before Start.
    if (in_ < 0) return {};
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    // Lines that start with none of the answer words are skipped as log output, and an answer such
    // as "COUNT 5" is returned whole.
    for (;;) {
        std::string answer = ReadLine(10000);
        if (answer.empty() || answer.rfind("OK", 0) == 0 || answer.rfind("ERR", 0) == 0 ||
            answer.rfind("COUNT", 0) == 0 || answer.rfind("ACKED", 0) == 0)
            return answer;
    }
}

// One deadline covers the whole call. A line already in buffer_ is returned at once; otherwise the
// method polls for the time left and appends up to 512 bytes per read. The newline is dropped, and
// a partial line left at timeout stays buffered for the next call.
std::string UaTestServer::ReadLine(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char chunk[512];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return {};
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

TcpProxy::TcpProxy(int target_port) : target_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A nonblocking pipe keeps Cut and the destructor from blocking on a full pipe.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
    // The "q" ends Run's loop, and the join happens before the descriptors it polls are closed.
    if (wake_[1] >= 0 && ::write(wake_[1], "q", 1) < 0) {
    }
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// blocked_ is set before the thread wakes, so an accept handled later in that same pass already
// refuses the connection.
void TcpProxy::Cut() {
    blocked_ = true;
    cut_ = true;
    if (::write(wake_[1], "c", 1) < 0) {
    }
}

// This only lifts the refusal; connections that were cut stay closed.
void TcpProxy::Restore() {
    blocked_ = false;
}

void TcpProxy::Run() {
    struct Pair {
        int client, server;
    };
    std::vector<Pair> pairs;
    auto close_all = [&] {
        for (Pair& p : pairs) {
            ::close(p.client);
            ::close(p.server);
        }
        pairs.clear();
    };
    for (;;) {
        // The list is rebuilt on every pass. Index 0 is the wake pipe and 1 the listener, and pair
        // i's client and server sit at 2+2i and 3+2i.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        const size_t polled = pairs.size();  // a pair accepted below waits for the next poll
        if (fds[0].revents & POLLIN) {
            char c[16];
            const ssize_t n = ::read(wake_[0], c, sizeof c);
            // A "q" anywhere in the bytes read wins over a "c". The continue skips this pass's
            // other events, because after close_all they may name closed sockets.
            if (n > 0 && std::memchr(c, 'q', static_cast<size_t>(n)) != nullptr) break;
            if (cut_.exchange(false)) close_all();
            continue;
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                if (blocked_) {
                    ::close(client);
                } else {
                    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    a.sin_port = htons(static_cast<uint16_t>(target_));
                    // This is a blocking connect. When the target is not listening, both sockets
                    // are closed and the connection is not counted.
                    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                        pairs.push_back({client, server});
                        forwarded_.fetch_add(1);
                    } else {
                        ::close(server);
                        ::close(client);
                    }
                }
            }
        }
        // Forward what is readable; a side that closed closes its pair.
        std::vector<size_t> dead;
        for (size_t i = 0; i < polled; ++i) {
            for (int side = 0; side < 2; ++side) {
                // For example, pair 1's server side is fds[2 + 1*2 + 1], which is fds[5].
                const pollfd& f = fds[2 + i * 2 + side];
                if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? pairs[i].client : pairs[i].server;
                const int to = side == 0 ? pairs[i].server : pairs[i].client;
                char buf[65536];
                // A hangup or error reads as 0 or -1 and marks the pair dead. MSG_NOSIGNAL turns a
                // closed peer into a failed send instead of a SIGPIPE.
                const ssize_t n = ::read(from, buf, sizeof buf);
                bool ok = n > 0;
                for (ssize_t done = 0; ok && done < n;) {
                    const ssize_t w =
                        ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0)
                        ok = false;
                    else
                        done += w;
                }
                if (!ok) {
                    dead.push_back(i);
                    // Once a pair is dead, its other side is not read.
                    break;
                }
            }
        }
        // Erasing from the highest index down keeps the lower indices in dead valid.
        for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
            ::close(pairs[*it].client);
            ::close(pairs[*it].server);
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    close_all();
}

}  // namespace kestrel::testing
