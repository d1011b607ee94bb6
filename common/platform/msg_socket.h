#pragma once
// Posted messages between programs of one user, the stand-in for posting window messages:
// every program listens on Unix datagram sockets in the user's private runtime directory
// (runtime_dir.h), so no other user can take a name first: one named after its window property
// name ("<name>.msg") and one after its pid ("pid-<pid>.msg"), because the heartbeat block stores a
// program's pid as its window handle. One message is one datagram of 20 bytes: uint32 msg, uint64
// wparam, uint64 lparam, little-endian. Only datagrams from processes of the same user are
// accepted.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/unique_fd.h"

namespace kestrel::platform {

struct ProgramMessage {
    uint32_t msg = 0;
    uint64_t wparam = 0;
    uint64_t lparam = 0;
};

// Sends one message; 0 when delivered to the socket, -1 when nobody listens or it failed.
int PostProgramMessage(std::string_view window_property_name, uint32_t msg, uint64_t wparam,
                       uint64_t lparam);
int PostProgramMessage(pid_t pid, uint32_t msg, uint64_t wparam, uint64_t lparam);

// Whether a program listens on `window_property_name`, found without sending it anything.
bool IsProgramListening(std::string_view window_property_name);

class CMessageReceiver {
  public:
    CMessageReceiver() = default;
    ~CMessageReceiver() { Close(); }
    CMessageReceiver(const CMessageReceiver&) = delete;
    CMessageReceiver& operator=(const CMessageReceiver&) = delete;

    // Binds the name socket and this process's pid socket. 0 success; -1 the name is taken
    // (another program listens on it), the runtime directory is not the user's own or a socket
    // cannot be made (errno in Error()).
    int Error() const { return error_; }
    int Bind(std::string_view window_property_name);
    void Close();
    bool IsBound() const { return poll_.Valid(); }

    // One descriptor that becomes readable when a message waits on either socket (an epoll set).
    int Fd() const { return poll_.Get(); }

    // Appends every waiting message to `out` without blocking; returns how many, -1 when unbound.
    int Receive(std::vector<ProgramMessage>& out);

  private:
    UniqueFd by_name_;
    UniqueFd by_pid_;
    UniqueFd poll_;
    std::string name_path_;
    std::string pid_path_;
    int error_ = 0;
};

}  // namespace kestrel::platform
