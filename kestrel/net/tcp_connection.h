#pragma once
// CTcpConnection: one accepted connection of a CTcpServer. A host that keeps data per connection
// derives from it and hands its objects out through ITcpServerHost::NewConnection; the server
// owns them and drops each one at the first step after it was closed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    // Bytes accepted by Send that the socket has not taken yet.
    size_t queued() const { return output_.size() - output_sent_; }

  private:
    friend class CTcpServer;

    void Close() {
        write_watch_.Reset();  // both before the descriptor number can be reused
        watch_.Reset();
        socket_.Reset();
        ReleaseOutput();
    }
    void Queue(const uint8_t* data, size_t length) {
        // Drop what has left once it is the larger part, so appends stay cheap on average.
        if (output_sent_ > 0 && output_sent_ >= output_.size() / 2) {
            output_.erase(output_.begin(), output_.begin() + static_cast<long>(output_sent_));
            output_sent_ = 0;
        }
        output_.insert(output_.end(), data, data + length);
    }
    // Only a connection whose peer fell behind ever queues: give its memory back once it
    // caught up rather than keep the largest backlog it ever had.
    void ReleaseOutput() {
        std::vector<uint8_t>().swap(output_);
        output_sent_ = 0;
    }
    platform::UniqueFd Release() {
        write_watch_.Reset();
        watch_.Reset();
        ReleaseOutput();  // what was queued belonged to this owner's protocol
        return std::move(socket_);
    }

    platform::UniqueFd socket_;
    int handle_ = -1;
    std::string peer_address_;
    int peer_port_ = 0;
    uint64_t last_activity_ = 0;
    // The same moment in uptime milliseconds, and whether any read ever counted: the order
    // in which connections make room at the limit.
    uint64_t last_activity_ms_ = 0;
    bool counted_activity_ = false;
    std::vector<uint8_t> output_;  // waiting answers from output_sent_ on, in order
    size_t output_sent_ = 0;
    LoopWatch watch_;        // declared last: unregistered before the socket closes
    LoopWatch write_watch_;  // only while output waits
};

}  // namespace kestrel
