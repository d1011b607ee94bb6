#pragma once
// Ports for servers a test or benchmark starts: picked free a moment before the server binds.
#include <cstdint>

namespace kestrel::testing {

enum class PortRange {
    // Any port the system hands out for 127.0.0.1.
    kEphemeral,
    // Below the ephemeral range and free on every address: no client socket of a run that opens
    // thousands can take it between the check and the server's listen.
    kBelowEphemeral,
};

// 0 when none could be found.
int FreePort(PortRange range = PortRange::kEphemeral);
// True when a TCP connection to 127.0.0.1:`port` is accepted.
bool CanConnect(int port);

}  // namespace kestrel::testing
