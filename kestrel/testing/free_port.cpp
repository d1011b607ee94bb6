/*
 * Finds TCP ports for test servers by binding a throw-away socket that closes on return. The port
 * is therefore only known to be free at the moment of the check. CanConnect probes a port with a
 * plain connect to loopback on a fresh socket.
 */
#include "kestrel/testing/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/platform/unique_fd.h"

namespace kestrel::testing {

namespace {

constexpr int kFirstStablePort = 20000;
constexpr int kStablePortCount = 12000;

sockaddr_in Address(uint32_t host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

platform::UniqueFd TcpSocket() {
    return platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

int EphemeralPort() {
    const platform::UniqueFd fd = TcpSocket();
    sockaddr_in a = Address(INADDR_LOOPBACK, 0);
    // Binding to port 0 lets the kernel choose a port; getsockname then reads which one it gave.
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

int StablePort() {
    // The seed is set once from the process id, so test processes running in parallel draw
    // different port sequences.
    static unsigned seed = static_cast<unsigned>(::getpid());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Picks ports from 20000 to 31999; after 1000 failed binds the caller gets 0.
        const int port = kFirstStablePort + static_cast<int>(rand_r(&seed) % kStablePortCount);
        const platform::UniqueFd fd = TcpSocket();
        const sockaddr_in a = Address(INADDR_ANY, port);
        if (fd.Valid() && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            return port;
    }
    return 0;
}

}  // namespace

int FreePort(PortRange range) {
    return range == PortRange::kEphemeral ? EphemeralPort() : StablePort();
}

bool CanConnect(int port) {
    const platform::UniqueFd fd = TcpSocket();
    const sockaddr_in a = Address(INADDR_LOOPBACK, port);
    return fd.Valid() && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace kestrel::testing
