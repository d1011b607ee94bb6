#pragma once
// CRMPeer: the client's end of a remote monitor connection, on the same codec as the server.
// Used by the command-line monitor and by tests; the gateway itself never dials out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/platform/unique_fd.h"
#include "kestrel/remote_monitor/rm_frame_reader.h"
#include "kestrel/remote_monitor/rm_zlib.h"

namespace kestrel {

class CRMPeer {
  public:
    // A client reads what the gateway sends, a large configuration included: its bound on a
    // stated uncompressed length is wider than the gateway's.
    static constexpr uint32_t kMaxInflated = 256 * 1024 * 1024;

    CRMPeer() : reader_(kMaxInflated) {}

    // Connects to an IPv4 address (dotted) or "localhost"; false when it cannot.
    bool Connect(const std::string& host, int port);
    void Close();
    bool closed() const { return !fd_.Valid(); }

    // Sends one message (compressed above 64 bytes, as every sender does). False on failure.
    bool Send(uint32_t kind, const uint8_t* payload, size_t size, uint32_t seq = 0);
    bool Send(uint32_t kind, const CFSArchive& payload, uint32_t seq = 0) {
        return Send(kind, payload.Data(), payload.Size(), seq);
    }
    // Sends bytes as they are (damaged frames, garbage).
    bool SendBytes(const std::vector<uint8_t>& bytes);

    // Reads what has arrived, waiting up to `timeout_ms` for the first bytes. False once the
    // gateway has closed the connection.
    bool Pump(int timeout_ms);
    // Takes the first received message of `kind` (any kind when `kind` is kAnyKind).
    static constexpr uint32_t kAnyKind = 0xFFFFFFFF;
    bool Take(uint32_t kind, RMMessage& out);
    // Pumps until a message of `kind` arrives or `timeout_ms` pass.
    bool Expect(uint32_t kind, RMMessage& out, int timeout_ms);
    // Messages received and not taken yet, oldest first.
    const RMMessageQueue& received() const { return received_; }

  private:
    platform::UniqueFd fd_;
    CRMFrameReader reader_;
    CRMDeflater deflater_;
    RMMessageQueue received_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

}  // namespace kestrel
