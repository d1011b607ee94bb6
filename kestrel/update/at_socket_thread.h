#pragma once
// CATSocketThread: the update client's connection to its server. Every 10 ms one step: probe,
// send what the window queued, connect when the probe gate and the 30 s rule allow, read frames,
// and once per second count idle seconds (close above 30) and keep the link alive (10 s after
// the last send). It talks to its window only through IATLinkSink and the outgoing queue.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/unique_fd.h"
#include "kestrel/update/at_frame.h"
#include "kestrel/update/at_frame_reader.h"
#include "kestrel/update/at_probe.h"

namespace kestrel {

struct ATLinkConfig {
    std::string host;  // empty: nothing is ever sent
    uint16_t port = 20081;
    uint16_t probe_port = 20080;
    ATKeys keys;
};

// The window's side, called on the thread.
class IATLinkSink {
  public:
    virtual ~IATLinkSink() = default;
    // kATConnected, kATConnectFailed, kATClosed.
    virtual void OnLinkEvent(uint64_t code) = 0;
    // Complete messages in arrival order.
    virtual void OnLinkMessages(std::vector<ATMessage>&& messages) = 0;
};

class CATSocketThread {
  public:
    static constexpr int kStepMs = 10;
    static constexpr int64_t kConnectInterval = 30;      // seconds between connect attempts
    static constexpr int64_t kRetryAfterConnected = 15;  // after a connect that worked
    static constexpr int64_t kKeepAliveAfter = 10;       // seconds since the last send
    static constexpr int64_t kIdleLimit = 30;            // seconds without a received frame
    static constexpr int kReadsPerStep = 32;
    static constexpr size_t kReadSize = 64 * 1024;
    static constexpr int kWouldBlockRetries = 1025;  // 1 ms apart, then the connection is given up
    static constexpr int kConnectPollMs = 100;       // the connect wait looks at the stop flag

    CATSocketThread(ATLinkConfig config, IATLinkSink& sink);
    ~CATSocketThread();
    CATSocketThread(const CATSocketThread&) = delete;
    CATSocketThread& operator=(const CATSocketThread&) = delete;

    // Before Start: an asked-for file set streams to `sink` as it arrives (not owned); the stop
    // flag cancels that work too. Without one it is decoded into memory.
    void SetFileSetSink(IATBodySink* sink) { codec_.SetBodySink(sink, &stop_); }
    void Start();
    // Sets the stop flag, waits for the thread, closes the connection and the probe socket.
    void Stop();
    // One step of the loop on the caller's thread (tests drive the link by hand with it).
    void Step();

    // Any thread: a message to send at the next step (dropped when not connected by then).
    void Queue(uint16_t type, uint16_t flags, std::vector<uint8_t> payload);

    bool Connected() const { return connected_.load(); }
    const CATProbe& Probe() const { return probe_; }
    int64_t ConnectAttempts() const { return connect_attempts_; }
    const CATCodec& Codec() const { return codec_; }

  private:
    struct Outgoing {
        uint16_t type;
        uint16_t flags;
        std::vector<uint8_t> payload;
    };

    bool Connect(int64_t now);
    void Receive();
    bool Send(const Outgoing& m, int64_t now);
    // `why` is logged when given; the window hears kATClosed when `tell` is set.
    void Close(const char* why, bool tell);

    // First: the reader looks at it to stop between frames at shutdown.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    ATLinkConfig config_;
    IATLinkSink& sink_;
    CATCodec codec_;
    CATFrameReader reader_;
    CATProbe probe_;
    platform::UniqueFd sock_;
    std::atomic<bool> connected_{false};
    std::optional<int64_t> last_attempt_;
    int64_t last_send_ = 0;
    int64_t idle_ = 0;
    std::optional<int64_t> last_second_;
    int64_t connect_attempts_ = 0;
    std::vector<uint8_t> rx_;

    std::mutex out_mu_;
    std::vector<Outgoing> outgoing_;
};

}  // namespace kestrel
