/*
 * Put appends under the lock and evicts the oldest batches beyond kMaxBatches, then tallies what
 * was evicted once the lock is released. TakeAll drains every batch in order and clears the ready
 * flag.
 */
#include "kestrel/channels/http/ht_push_queue.h"

namespace kestrel {

PushDrop CPushReadyQueue::Put(std::unique_ptr<PushBatch> batch) {
    std::vector<std::unique_ptr<PushBatch>> dropped;  // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(mu_);
        batches_.push_back(std::move(batch));
        // With 1000 batches waiting, one more Put evicts the single oldest, giving a drop of one
        // batch plus its values and events.
        while (batches_.size() > kMaxBatches) {
            dropped.push_back(std::move(batches_.front()));
            batches_.pop_front();
        }
        ready_.store(true, std::memory_order_release);
    }
    PushDrop drop;
    for (const auto& b : dropped) {
        ++drop.batches;
        drop.values += b->values.size();
        drop.events += b->events.size();
    }
    return drop;
}

void CPushReadyQueue::TakeAll(std::deque<std::unique_ptr<PushBatch>>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& b : batches_) out.push_back(std::move(b));
    batches_.clear();
    // Cleared under the lock, so a later Put sets the flag again.
    ready_.store(false, std::memory_order_release);
}

size_t CPushReadyQueue::Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_.size();
}

}  // namespace kestrel
