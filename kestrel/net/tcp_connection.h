#pragma once
// CTcpConnection: one accepted connection of a CTcpServer. A host that keeps data per connection
// derives from it and hands its objects out through ITcpServerHost::NewConnection; the server
// owns them and drops each one at the first step after it was closed.
#include <cstdint>
#include <string>

#include "common/platform/unique_fd.h"
#include "kestrel/net/loop_watch.h"

namespace kestrel {

class CTcpConnection {
  public:
    CTcpConnection() = default;
    virtual ~CTcpConnection() = default;
    CTcpConnection(const CTcpConnection&) = delete;
    CTcpConnection& operator=(const CTcpConnection&) = delete;

    bool closed() const { return !socket_.Valid(); }
    // The descriptor number, kept after closing so that texts can still name it.
    int handle() const { return handle_; }
    const std::string& peer_address() const { return peer_address_; }  // dotted
    int peer_port() const { return peer_port_; }
    // Uptime second of the accept or of the last read the host counted as activity.
    uint64_t last_activity() const { return last_activity_; }

  private:
    friend class CTcpServer;

    void Close() {
        watch_.Reset();  // before the descriptor number can be reused
        socket_.Reset();
    }
    platform::UniqueFd Release() {
        watch_.Reset();
        return std::move(socket_);
    }

    platform::UniqueFd socket_;
    int handle_ = -1;
    std::string peer_address_;
    int peer_port_ = 0;
    uint64_t last_activity_ = 0;
    LoopWatch watch_;  // declared last: unregistered before the socket closes
};

}  // namespace kestrel
