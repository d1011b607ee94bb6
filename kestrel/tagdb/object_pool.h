#pragma once
// CXObjectPool: a bounded, locked array of owned objects handed from producer threads to one
// consumer. When full, everything pending is dropped and the new object is kept.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrel/tagdb/change_batch.h"
#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

struct COPCEventRecord;

enum PoolKind : uint8_t {
    kPoolValue = 0,   // a TagValue copy
    kPoolBatch = 1,   // a data-change batch
    kPoolEvents = 2,  // a list of event records, shared read-only by every consumer
    kPoolNone = 255,
};

// One slot. A value copy is held in place (no allocation for numbers); a batch by pointer.
struct PoolItem {
    PoolKind kind = kPoolNone;
    TagValue value;
    std::unique_ptr<ChangeBatch> batch;
    std::shared_ptr<const std::vector<COPCEventRecord>> events;
};

class CXObjectPool {
  public:
    static constexpr size_t kDefaultCapacity = 10000;

    // A capacity below 100 means 10000.
    explicit CXObjectPool(size_t capacity = kDefaultCapacity);
    CXObjectPool(const CXObjectPool&) = delete;
    CXObjectPool& operator=(const CXObjectPool&) = delete;

    // Takes ownership. `lock` is false only when the caller already serialises access.
    void Push(PoolItem&& item, bool lock = true);
    void Push(const TagValue& value, bool lock = true);
    void Push(std::unique_ptr<ChangeBatch> batch, bool lock = true);

    // Deletes what the target holds, then moves every slot of this pool, in order, into it.
    // Only this pool's lock is taken: the target belongs to the calling thread.
    void MoveAll(CXObjectPool& target, bool lock = true);

    // Take, Peek and Count are for the consumer on its own working pool (the MoveAll target).
    // The detaching Take: moves the object out and leaves the slot empty. An index outside
    // 0..count-1 gives an item of kind kPoolNone.
    PoolItem Take(size_t index);
    // The non-detaching Take: the object stays in the pool; nullptr outside 0..count-1.
    const PoolItem* Peek(size_t index) const;

    // Deletes every stored object.
    void Clear(bool lock = true);

    size_t Capacity() const { return capacity_; }
    // Slots in use (emptied slots included until Clear); the consumer's view of its own pool.
    size_t Count() const { return slots_.size(); }
    // Readable from any thread without the lock.
    bool HasItems() const { return has_items_.load(std::memory_order_acquire); }
    // Objects thrown away by overflows so far; a consumer compares it to report its losses.
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    void PushLocked(PoolItem&& item);

    const size_t capacity_;
    std::vector<PoolItem> slots_;
    std::atomic<bool> has_items_{false};
    std::atomic<uint64_t> dropped_{0};
    mutable std::mutex mutex_;
};

}  // namespace kestrel
