/*
 * Moves frames and received bytes between the main thread and one I/O thread. The main thread acts
 * on a CRMLink through QueueFrame, HandOver, Close, Stop and TakeReceived, and each records its
 * request under the link's mutex and kicks the link. CRMIoThread, started by the first kick, runs
 * an epoll loop. It first services kicked links (adopting a socket, moving queued frames to
 * sending, closing or retiring). It then reads ready sockets into the link's incoming bytes and
 * writes them from its sending frames. waiting_ and waiting_bytes_ rise when a frame is queued and
 * fall through Gone once it is sent or discarded.
 */
#include "kestrel/remote_monitor/rm_link.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/remote_monitor/rm_frame.h"

namespace kestrel {

namespace {

constexpr const char* kSource = "RMClient";
constexpr int32_t kSendFailed = -1004;
// The most readiness events taken per epoll_wait.
constexpr int kMaxEvents = 64;

}  // namespace

// ---- CRMLink, main thread ----

int CRMLink::QueueFrame(RMOutFrame frame, size_t& waiting) {
    // `waiting` is read before any check and handed back on every path. Without a connection the
    // frame is reported as queued but is discarded. The byte limit applies only when something is
    // already waiting, so one oversized frame going into an empty queue is still accepted.
    waiting = waiting_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return kRMLinkStopping;
    if (!connected()) return kRMFrameQueued;  // a session without a connection loses its frames
    if (waiting > kMaxWaiting) return kRMFrameDropped;
    const size_t bytes = waiting_bytes();
    if (waiting > 0 && bytes + frame.size() > kMaxWaitingBytes) return kRMFrameOverflow;
    // `counted` fixes the bytes charged now. Gone then subtracts the same amount even after the
    // I/O thread finishes or compresses a raw frame and its size changes.
    frame.counted = frame.size();
    {
        std::lock_guard lock(mu_);
        waiting_bytes_.fetch_add(frame.counted, std::memory_order_acq_rel);
        queued_.push_back(std::move(frame));
        waiting_.fetch_add(1, std::memory_order_acq_rel);
        frames_queued_.fetch_add(1, std::memory_order_acq_rel);
    }
    io_.Kick(shared_from_this());
    // Busy is judged on the count from before this frame was added.
    return waiting < kBusyFrom ? kRMFrameQueued : kRMFrameQueuedBusy;
}

void CRMLink::Gone(size_t frames, size_t bytes) {
    waiting_bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
    waiting_.fetch_sub(frames, std::memory_order_acq_rel);
    frames_gone_.fetch_add(frames, std::memory_order_acq_rel);
}

void CRMLink::HandOver(platform::UniqueFd socket, const std::string& address, int port) {
    {
        // connected_ becomes true at once, before the I/O thread adopts the socket. An earlier
        // close request and bytes left from the previous connection are discarded.
        std::lock_guard lock(mu_);
        pending_socket_ = std::move(socket);
        pending_address_ = address;
        pending_port_ = port;
        has_pending_ = true;
        close_requested_ = false;
        incoming_.clear();
        has_incoming_.store(false, std::memory_order_release);
        connected_.store(true, std::memory_order_release);
    }
    io_.Kick(shared_from_this());
}

void CRMLink::Close() {
    {
        std::lock_guard lock(mu_);
        close_requested_ = true;
    }
    io_.Kick(shared_from_this());
}

void CRMLink::Stop() {
    // stopping_ is set before the request so that QueueFrame refuses at once, without waiting for
    // the I/O thread.
    stopping_.store(true, std::memory_order_release);
    {
        std::lock_guard lock(mu_);
        stop_requested_ = true;
    }
    io_.Kick(shared_from_this());
}

bool CRMLink::TakeReceived(std::vector<uint8_t>& bytes) {
    bytes.clear();
    // A lock-free check comes first. The bytes are taken by swap, and reading that was paused by a
    // full buffer is asked to resume.
    if (!has_incoming_.load(std::memory_order_acquire)) return false;
    bool resume = false;
    {
        std::lock_guard lock(mu_);
        bytes.swap(incoming_);
        has_incoming_.store(false, std::memory_order_release);
        if (read_paused_) resume = resume_reading_ = true;
    }
    if (resume) io_.Kick(shared_from_this());
    return !bytes.empty();
}

// ---- CRMIoThread ----

CRMIoThread::CRMIoThread() : read_buffer_(kReadSize) {}

CRMIoThread::~CRMIoThread() {
    Stop();
}

void CRMIoThread::Kick(const std::shared_ptr<CRMLink>& link) {
    // The link's flag keeps it on the kicked list only once. Run clears the flag just before
    // servicing, so a kick during Service queues the link again.
    if (link->kicked_.exchange(true, std::memory_order_acq_rel)) return;
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        // The epoll set, the wake-up eventfd and the thread are created on the first kick.
        if (!started_) {
            epoll_ = epoll_create1(EPOLL_CLOEXEC);
            wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;  // the wake-up
            epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
            thread_ = std::thread([this] { Run(); });
            started_ = true;
        }
        // Only the first link of a batch writes the eventfd, since Run takes the whole list at
        // once.
        wake = kicked_.empty();
        kicked_.push_back(link);
    }
    if (wake) {
        const uint64_t one = 1;
        ssize_t n = write(wake_, &one, sizeof one);
        (void)n;  // a full counter still wakes the thread
    }
}

// Safe to call more than once, and called by the destructor. The wake-up write breaks epoll_wait
// so the loop sees stop_, and the descriptors close only after the join.
void CRMIoThread::Stop() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) {
        const uint64_t one = 1;
        ssize_t n = write(wake_, &one, sizeof one);
        (void)n;
        thread_.join();
    }
    kicked_.clear();
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
    epoll_ = wake_ = -1;
}

void CRMIoThread::Run() {
    epoll_event events[kMaxEvents];
    while (!stop_.load(std::memory_order_acquire)) {
        const int n = epoll_wait(epoll_, events, kMaxEvents, -1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            // A null data pointer marks the eventfd. Its counter is drained and every kicked link
            // is serviced before this turn's socket events.
            if (events[i].data.ptr != nullptr) continue;
            uint64_t count = 0;
            ssize_t r = read(wake_, &count, sizeof count);
            (void)r;
            std::vector<std::shared_ptr<CRMLink>> kicked;
            {
                std::lock_guard lock(mu_);
                kicked.swap(kicked_);
            }
            for (auto& link : kicked) {
                link->kicked_.store(false, std::memory_order_release);
                Service(link);
            }
        }
        for (int i = 0; i < n; ++i) {
            auto* link = static_cast<CRMLink*>(events[i].data.ptr);
            // A link stopped during this turn is still alive (retired_) but has no socket.
            if (link == nullptr || !link->socket_.Valid()) continue;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(*link);
            if (link->socket_.Valid() && (events[i].events & EPOLLOUT)) Send(*link);
        }
        // Stopped links are held in retired_ until this point, so the raw pointers in this turn's
        // events stay valid.
        retired_.clear();
    }
    // On exit every socket closes, and pending sockets and queued frames are released.
    for (auto& [raw, link] : links_) {
        CloseSocket(*link);
        std::lock_guard lock(link->mu_);
        link->pending_socket_.Reset();
        link->queued_.clear();
    }
    links_.clear();
    retired_.clear();
}

void CRMIoThread::SetInterest(CRMLink& link, uint32_t events) {
    // Skips epoll_ctl when nothing changes; interest_ mirrors what was registered.
    if (!link.socket_.Valid() || link.interest_ == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &link;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, link.socket_.Get(), &ev);
    link.interest_ = events;
}

void CRMIoThread::CloseSocket(CRMLink& link) {
    const bool was_open = link.socket_.Valid();
    if (was_open) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, link.socket_.Get(), nullptr);
        link.socket_.Reset();
    }
    link.interest_ = 0;
    link.sent_ = 0;
    // Frames in sending_ and queued_ are discarded and their counts released through Gone. The
    // partial-send offset is reset.
    size_t bytes = 0;
    for (const RMOutFrame& f : link.sending_) bytes += f.counted;
    link.Gone(link.sending_.size(), bytes);
    link.sending_.clear();
    std::lock_guard lock(link.mu_);
    bytes = 0;
    for (const RMOutFrame& f : link.queued_) bytes += f.counted;
    link.Gone(link.queued_.size(), bytes);
    link.queued_.clear();
    link.read_paused_ = link.resume_reading_ = false;
    // A connection handed over meanwhile keeps the link connected; a link that was already
    // without one keeps the time it lost it.
    if (!link.has_pending_ && (was_open || link.connected())) {
        link.connected_.store(false, std::memory_order_release);
        link.gone_since_.store(CSysClock::UptimeSec(), std::memory_order_release);
    }
}

void CRMIoThread::Service(const std::shared_ptr<CRMLink>& shared) {
    CRMLink& link = *shared;
    // links_ holds a shared reference while the socket is in the epoll set, whose events carry
    // only the raw pointer.
    links_.try_emplace(&link, shared);
    bool stop = false, close = false, resume = false, adopt = false;
    platform::UniqueFd adopted;
    std::vector<RMOutFrame> frames;
    {
        // All requests are taken in one pass under the lock. The queued frames join sending_
        // behind any frames left unsent.
        std::lock_guard lock(link.mu_);
        stop = link.stop_requested_;
        close = link.close_requested_;
        link.close_requested_ = false;
        if (link.has_pending_) {
            adopted = std::move(link.pending_socket_);
            link.address_ = link.pending_address_;
            link.port_ = link.pending_port_;
            link.has_pending_ = false;
            link.read_paused_ = false;
            adopt = true;
        }
        frames.swap(link.queued_);
        resume = link.resume_reading_;
        link.resume_reading_ = false;
        if (resume) link.read_paused_ = false;
    }
    for (RMOutFrame& frame : frames) link.sending_.push_back(std::move(frame));
    if (stop || close) {
        // A close asked after a hand-over closes the new connection too (HandOver clears an
        // earlier request).
        adopted.Reset();
        CloseSocket(link);
        // A close keeps the link registered for a later hand-over; a stop removes it.
        if (stop) {
            retired_.push_back(shared);
            links_.erase(&link);
        }
        return;
    }
    if (adopt) {
        // A frame cut short on the old connection would be garbage on the new one.
        if (link.sent_ > 0 && !link.sending_.empty()) {
            link.Gone(1, link.sending_.front().counted);
            link.sending_.pop_front();
        }
        link.sent_ = 0;
        if (link.socket_.Valid()) epoll_ctl(epoll_, EPOLL_CTL_DEL, link.socket_.Get(), nullptr);
        link.socket_ = std::move(adopted);
        link.interest_ = 0;
        if (link.socket_.Valid()) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &link;
            // If registration fails, interest stays 0 and the socket gets no events.
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, link.socket_.Get(), &ev) == 0)
                link.interest_ = EPOLLIN;
        }
    }
    if (!link.socket_.Valid()) {
        CloseSocket(link);  // frames for a link without a connection are dropped
        return;
    }
    // Reading that Read paused resumes once TakeReceived has emptied the incoming bytes.
    if (resume) SetInterest(link, link.interest_ | EPOLLIN);
    Send(link);
}

void CRMIoThread::Read(CRMLink& link) {
    // At most kReadsPerTurn reads are made per readiness event, so one busy socket does not hold
    // the thread. The epoll set is level-triggered, so data left in the socket raises the next
    // event.
    for (int i = 0; i < kReadsPerTurn; ++i) {
        const ssize_t n =
            recv(link.socket_.Get(), read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
        if (n > 0) {
            std::lock_guard lock(link.mu_);
            if (link.has_pending_) return;  // the connection is being replaced: old bytes go
            link.incoming_.insert(link.incoming_.end(), read_buffer_.data(),
                                  read_buffer_.data() + n);
            link.has_incoming_.store(true, std::memory_order_release);
            if (link.incoming_.size() >= CRMLink::kMaxIncoming) {
                // The main thread is behind: leave the rest in the socket until it catches up.
                link.read_paused_ = true;
                SetInterest(link, link.interest_ & ~static_cast<uint32_t>(EPOLLIN));
                return;
            }
            continue;
        }
        // A recv result of 0 means the peer closed; it is logged with error 0 and closed like any
        // other error.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        Log(kLogInfo, kSource,
            FormatText("Client disconnect. ReadErr=%d Addr=%s:%d", n < 0 ? errno : 0,
                       link.address_.c_str(), link.port_));
        CloseSocket(link);
        return;
    }
}

void CRMIoThread::Send(CRMLink& link) {
    while (!link.sending_.empty()) {
        RMOutFrame& frame = link.sending_.front();
        // Only raw frames that are not shared are finished here, once, with the thread's own
        // deflater.
        if (!frame.shared && !frame.raw_finished) {
            FinishFrame(frame.raw, deflater_);
            frame.raw_finished = true;
        }
        const ssize_t n = send(link.socket_.Get(), frame.data() + link.sent_,
                               frame.size() - link.sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // sent_ tracks how much of the front frame has gone out, so a short send resumes from
            // there.
            link.sent_ += static_cast<size_t>(n);
            if (link.sent_ == frame.size()) {
                const size_t counted = frame.counted;
                link.sending_.pop_front();
                link.sent_ = 0;
                link.Gone(1, counted);
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // When the kernel buffer is full, writability is watched and the rest goes out on the
            // next EPOLLOUT.
            SetInterest(link, link.interest_ | EPOLLOUT);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        Log(kLogInfo, kSource,
            FormatText("Client disconnect. Ret=%d Try=%d Err=%d Len=%d Addr=%s:%d", kSendFailed, 0,
                       errno, static_cast<int>(frame.size()), link.address_.c_str(), link.port_));
        CloseSocket(link);
        return;
    }
    // With nothing left to send, EPOLLOUT is dropped so that a level-triggered writable socket
    // does not keep waking the loop.
    SetInterest(link, link.interest_ & ~static_cast<uint32_t>(EPOLLOUT));
}

}  // namespace kestrel
