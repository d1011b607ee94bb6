#pragma once
// The socket side of remote monitor sessions. A CRMLink belongs to one session; the main thread
// only queues frames, takes received bytes, hands over a new socket and asks for a close. One
// CRMIoThread serves every link: it reads, finishes queued frames (compression, checksum) and
// sends without blocking, so a slow client never holds up another, and it alone closes sockets.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/platform/unique_fd.h"
#include "kestrel/remote_monitor/rm_zlib.h"

namespace kestrel {

class CRMIoThread;

// A frame waiting to be sent: finished bytes that may be queued to many links at once, or the
// header and payload of a frame the I/O thread finishes before sending.
struct RMOutFrame {
    std::shared_ptr<const std::vector<uint8_t>> shared;
    std::vector<uint8_t> raw;
    bool raw_finished = false;
    size_t counted = 0;  // bytes it counts against the link's bound (its size when queued)

    size_t size() const { return shared ? shared->size() : raw.size(); }
    const uint8_t* data() const { return shared ? shared->data() : raw.data(); }
};

// Results of CRMLink::QueueFrame.
constexpr int kRMFrameQueued = 0;
constexpr int kRMFrameQueuedBusy = -2;  // queued, but 4 or more frames were already waiting
constexpr int kRMFrameDropped = -1;     // more than 64 frames were waiting
// More than kMaxWaitingBytes were waiting: the client does not read, and the link is closed.
constexpr int kRMFrameOverflow = -3;
constexpr int kRMLinkStopping = -9;

class CRMLink : public std::enable_shared_from_this<CRMLink> {
  public:
    static constexpr size_t kMaxWaiting = 64;
    static constexpr size_t kBusyFrom = 4;
    // Bytes of frames waiting (as queued, before compression). A frame that would pass this
    // while others wait is refused; one frame alone may be larger (a big configuration).
    static constexpr size_t kMaxWaitingBytes = 4 * 1024 * 1024;
    // Received bytes the main thread has not taken yet; reading pauses beyond this.
    static constexpr size_t kMaxIncoming = 4 * 1024 * 1024;

    explicit CRMLink(CRMIoThread& io) : io_(io) {}
    CRMLink(const CRMLink&) = delete;
    CRMLink& operator=(const CRMLink&) = delete;

    // ---- main thread ----
    // Offers a frame; `waiting` receives the number of frames that were waiting before it. A
    // link without a connection drops the frame and reports it queued.
    int QueueFrame(RMOutFrame frame, size_t& waiting);
    // The link closes its socket (if any) and serves this one; bytes not taken yet are dropped.
    void HandOver(platform::UniqueFd socket, const std::string& address, int port);
    // Asks the I/O thread to close the connection.
    void Close();
    // Ends the link's service; the I/O thread closes its socket and forgets it.
    void Stop();
    // Swaps every byte received so far into `bytes`; false when there was none.
    bool TakeReceived(std::vector<uint8_t>& bytes);

    // ---- any thread ----
    bool connected() const { return connected_.load(std::memory_order_acquire); }
    // Uptime second at which the last connection ended (0: never connected).
    uint64_t gone_since() const { return gone_since_.load(std::memory_order_acquire); }
    size_t waiting() const { return waiting_.load(std::memory_order_acquire); }
    size_t waiting_bytes() const { return waiting_bytes_.load(std::memory_order_acquire); }
    // Frames ever queued, and those gone since (sent whole or dropped): a frame queued as the
    // n-th is still waiting while frames_gone() < n.
    uint64_t frames_queued() const { return frames_queued_.load(std::memory_order_acquire); }
    uint64_t frames_gone() const { return frames_gone_.load(std::memory_order_acquire); }

  private:
    friend class CRMIoThread;

    // Frames leave the count of waiting ones.
    void Gone(size_t frames, size_t bytes);

    CRMIoThread& io_;
    std::mutex mu_;
    // Guarded by mu_.
    std::vector<RMOutFrame> queued_;
    std::vector<uint8_t> incoming_;
    platform::UniqueFd pending_socket_;
    std::string pending_address_;
    int pending_port_ = 0;
    bool has_pending_ = false;
    bool close_requested_ = false;
    bool stop_requested_ = false;
    bool read_paused_ = false;
    bool resume_reading_ = false;

    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> gone_since_{0};
    std::atomic<size_t> waiting_{0};  // frames queued and not yet sent whole
    std::atomic<size_t> waiting_bytes_{0};
    std::atomic<uint64_t> frames_queued_{0};
    std::atomic<uint64_t> frames_gone_{0};
    std::atomic<bool> has_incoming_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> kicked_{false};

    // I/O thread only.
    platform::UniqueFd socket_;
    std::string address_;
    int port_ = 0;
    std::deque<RMOutFrame> sending_;
    size_t sent_ = 0;  // bytes of sending_.front() already on the wire
    uint32_t interest_ = 0;
};

class CRMIoThread {
  public:
    // Reads taken from one readable socket before others get their turn.
    static constexpr int kReadsPerTurn = 97;
    static constexpr size_t kReadSize = 8192;

    CRMIoThread();
    ~CRMIoThread();
    CRMIoThread(const CRMIoThread&) = delete;
    CRMIoThread& operator=(const CRMIoThread&) = delete;

    // Main thread: the link has something for the I/O thread. Starts the thread on first use.
    void Kick(const std::shared_ptr<CRMLink>& link);
    // Closes every socket and ends the thread; links kicked afterwards are not served.
    void Stop();

  private:
    void Run();
    void Service(const std::shared_ptr<CRMLink>& link);
    void Read(CRMLink& link);
    void Send(CRMLink& link);
    // Closes the link's current socket and drops its unsent frames.
    void CloseSocket(CRMLink& link);
    void SetInterest(CRMLink& link, uint32_t events);

    int epoll_ = -1;
    int wake_ = -1;  // eventfd
    std::mutex mu_;
    std::vector<std::shared_ptr<CRMLink>> kicked_;
    bool started_ = false;
    bool stopped_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // I/O thread only: the links it serves, and those it stopped serving during this turn (kept
    // alive until the turn's events have been handled).
    std::unordered_map<CRMLink*, std::shared_ptr<CRMLink>> links_;
    std::vector<std::shared_ptr<CRMLink>> retired_;
    CRMDeflater deflater_;
    std::vector<uint8_t> read_buffer_;
};

}  // namespace kestrel
