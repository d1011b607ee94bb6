#pragma once
// Opening a listening TCP socket, and saying in the log why a server cannot listen. Every server
// of the gateway (the main thread's, and the HTTP channel's on its own thread) retries a failed
// listen every 30 s; the log gets one line when a failure first shows or its reason changes and
// one when the server listens again, never one per retry, so a journal shows why masters get no
// answer without filling up while nothing changes.
#include <string>

#include "common/platform/unique_fd.h"

namespace kestrel {

enum class TcpListenResult { kListening, kNoSocket, kBadAddress, kBindFailed, kListenFailed };

// What a listen attempt came to: the step that failed and its errno (0 for a bad address).
struct TcpListenOutcome {
    TcpListenResult result = TcpListenResult::kListening;
    int error = 0;
    bool operator==(const TcpListenOutcome&) const = default;
};

// The address a bind text listens on: the text when it is at least 7 characters and not
// "0.0.0.0", else "0.0.0.0" (all addresses).
std::string ListenAddressText(const std::string& bind_text);

// A non-blocking, close-on-exec listening socket with address reuse on the bind text's address
// (see ListenAddressText) and `port` (0: an ephemeral one). Invalid on failure, with `outcome`
// saying why.
platform::UniqueFd OpenTcpListener(const std::string& bind_text, int port, int backlog,
                                   TcpListenOutcome* outcome);

// The reason of a failed outcome in words, e.g. "bind: Address already in use".
std::string ListenReasonText(const TcpListenOutcome& outcome, int port);

// "<kind> <name>", or the kind alone for an empty name: how the log names a server.
std::string ServerLogName(const std::string& kind, const std::string& name);

// The log lines of one server's listen attempts (see the top of this file). `server` names it in
// the lines ("Modbus TCP server md"); `source` is the log source. One thread per object.
class CListenReport {
  public:
    CListenReport(std::string source, std::string server);
    // After each attempt, with the address and port it tried.
    void Note(const TcpListenOutcome& outcome, const std::string& address, int port);

  private:
    std::string source_, server_;
    bool failing_ = false;
    TcpListenOutcome last_;
};

}  // namespace kestrel
