#pragma once
// CPushReadyQueue: full push batches on their way from the channel thread to the push client.
// Bounded: beyond 1000 waiting batches the oldest are dropped, and the caller is told how much
// was lost so it can say so.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrel/channels/http/ht_records.h"

namespace kestrel {

struct PushDrop {
    size_t batches = 0;
    size_t values = 0;
    size_t events = 0;
};

class CPushReadyQueue {
  public:
    static constexpr size_t kMaxBatches = 1000;

    // Appends the batch and sets the ready flag; returns what had to be dropped to stay bounded.
    PushDrop Put(std::unique_ptr<PushBatch> batch);
    // Moves every waiting batch, oldest first, to `out` and clears the ready flag.
    void TakeAll(std::deque<std::unique_ptr<PushBatch>>& out);
    bool Ready() const { return ready_.load(std::memory_order_acquire); }
    size_t Size() const;

  private:
    mutable std::mutex mu_;
    std::deque<std::unique_ptr<PushBatch>> batches_;
    std::atomic<bool> ready_{false};
};

}  // namespace kestrel
