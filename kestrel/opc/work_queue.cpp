/*
 * A mutex-guarded deque of work that any thread posts to, with a condition variable that wakes the
 * owner, who runs the work outside the lock.
 */
#include "kestrel/opc/work_queue.h"

#include <utility>

namespace kestrel {

void WorkQueue::Post(Work w) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(w));
    }
    // Notifying after the lock is released lets the woken owner take the mutex at once.
    cv_.notify_one();
}

PostWork WorkQueue::Poster() {
    return [this](Work w) { Post(std::move(w)); };
}

size_t WorkQueue::RunPending() {
    std::deque<Work> batch;
    {
        std::lock_guard lock(mutex_);
        // Swapping out the whole deque runs the batch without the lock, so work may post again
        // without deadlock; anything it posts waits for the next call.
        batch.swap(items_);
    }
    for (auto& w : batch) w();
    return batch.size();
}

size_t WorkQueue::WaitAndRun(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and work posted before the wait began; on timeout
        // RunPending still runs and may return 0.
        cv_.wait_for(lock, timeout, [this] { return !items_.empty(); });
    }
    return RunPending();
}

size_t WorkQueue::Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace kestrel
