#pragma once
// Mailbox: the hand-over of items from any thread to the one thread that takes them. Producers
// append under a lock and then wake the taker their own way (a posted message, a kick); the
// taker swaps out everything that waits at once and works on it outside the lock. Pending()
// tells without the lock whether anything waits, so a taker woken for nothing returns at once.
//
// With a limit the box keeps the newest `limit` items and drops the oldest (a deque container
// keeps that cheap); what is dropped or cleared is freed outside the lock.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrel {

template <class T, class Container = std::vector<T>>
class Mailbox {
  public:
    // 0: no limit.
    explicit Mailbox(size_t limit = 0) : limit_(limit) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Any thread.
    void Put(T item) {
        std::optional<T> dropped;  // freed after the lock is let go
        std::lock_guard lock(mu_);
        items_.push_back(std::move(item));
        if (limit_ != 0 && items_.size() > limit_) {
            dropped.emplace(std::move(items_.front()));
            items_.erase(items_.begin());
        }
        pending_.store(true, std::memory_order_release);
    }

    // The taker: everything that waits, oldest first (empty when nothing does).
    Container TakeAll() {
        Container taken;
        if (!Pending()) return taken;
        std::lock_guard lock(mu_);
        taken.swap(items_);
        pending_.store(false, std::memory_order_release);
        return taken;
    }

    // Drops everything that waits.
    void Clear() { Container doomed = TakeAll(); }

    // Any thread, without the lock: something waits.
    bool Pending() const { return pending_.load(std::memory_order_acquire); }
    // Any thread: how many items wait.
    size_t Size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

  private:
    const size_t limit_;
    mutable std::mutex mu_;
    Container items_;  // guarded by mu_
    std::atomic<bool> pending_{false};
};

}  // namespace kestrel
