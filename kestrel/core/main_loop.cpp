/*
 * Runs a single-threaded poll loop. Other threads append messages under a mutex and bump an
 * eventfd to wake poll. Timers and fd watches live in maps that are touched only from the loop's
 * thread. Each RunOnce takes its wait from the nearest timer, polls the eventfd and every watched
 * fd, then handles messages, fired watches and due timers, in that order.
 */
#include "kestrel/core/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kestrel {

CPollLoop::CPollLoop() {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CPollLoop::~CPollLoop() {
    if (wake_fd_ >= 0) close(wake_fd_);
}

int64_t CPollLoop::NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CPollLoop::Post(uint32_t msg, uint64_t wparam, uint64_t lparam) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        messages_.push_back(Message{msg, wparam, lparam});
    }
    const uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
}

int CPollLoop::AddTimer(int period_ms, std::function<void()> fn) {
    const int id = next_id_++;
    timers_[id] = Timer{period_ms, NowMs() + period_ms, std::move(fn)};
    return id;
}

void CPollLoop::RemoveTimer(int id) {
    timers_.erase(id);
}

int CPollLoop::AddWatch(int fd, short events, std::function<void()> fn) {
    const int id = next_id_++;
    watches_[id] = Watch{fd, events, std::move(fn)};
    return id;
}

int CPollLoop::WatchReadable(int fd, std::function<void()> fn) {
    return AddWatch(fd, POLLIN, std::move(fn));
}

int CPollLoop::WatchWritable(int fd, std::function<void()> fn) {
    return AddWatch(fd, POLLOUT, std::move(fn));
}

void CPollLoop::Unwatch(int id) {
    watches_.erase(id);
}

void CPollLoop::DispatchMessages() {
    std::deque<Message> batch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(messages_);
    }
    for (const Message& m : batch) {
        if (handler_) handler_(m.msg, m.wparam, m.lparam);
    }
}

bool CPollLoop::RunOnce(int timeout_ms) {
    if (quit_) return false;
    const int64_t now = NowMs();
    for (const auto& [id, t] : timers_) {
        // Shrinks the wait to the nearest timer and never below 0: a timer due in 30 ms turns a
        // 1000 ms wait into 30, and an overdue one into an immediate return.
        timeout_ms = static_cast<int>(std::clamp<int64_t>(t.due_ms - now, 0, timeout_ms));
    }
    std::vector<pollfd> fds;
    std::vector<int> ids;
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    ids.push_back(0);
    for (const auto& [id, w] : watches_) {
        fds.push_back(pollfd{w.fd, w.events, 0});
        ids.push_back(id);
    }
    int n = poll(fds.data(), fds.size(), timeout_ms);
    // Reading the eventfd resets its counter, so the next poll sleeps again instead of returning
    // at once.
    if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        ssize_t r = read(wake_fd_, &count, sizeof count);
        (void)r;
    }
    DispatchMessages();
    if (n > 0) {
        for (size_t i = 1; i < fds.size() && !quit_; ++i) {
            if (fds[i].revents == 0) continue;
            auto it = watches_.find(ids[i]);  // a handler may have removed it
            if (it != watches_.end()) {
                // The callback is copied out before the call, since it may unwatch itself and
                // destroy the stored copy.
                auto fn = it->second.fn;
                fn();
            }
        }
    }
    const int64_t after = NowMs();
    std::vector<int> due;
    // Due timers are collected first and run afterwards, so callbacks that add or remove timers
    // cannot disturb this iteration. Each timer is re-armed from now, not from its old due time,
    // so missed periods are not made up.
    for (const auto& [id, t] : timers_) {
        if (t.due_ms <= after) due.push_back(id);
    }
    for (int id : due) {
        if (quit_) break;
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        it->second.due_ms = after + it->second.period_ms;
        auto fn = it->second.fn;
        fn();
    }
    return !quit_;
}

int CPollLoop::Run() {
    while (RunOnce(1000)) {
    }
    // Handles messages posted during the final pass, after Quit stopped the loop.
    DispatchMessages();
    return 0;
}

}  // namespace kestrel
