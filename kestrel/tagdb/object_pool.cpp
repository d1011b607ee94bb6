#include "kestrel/tagdb/object_pool.h"

namespace kestrel {

namespace {
constexpr size_t kMinCapacity = 100;
}

CXObjectPool::CXObjectPool(size_t capacity)
    : capacity_(capacity < kMinCapacity ? kDefaultCapacity : capacity) {}

void CXObjectPool::PushLocked(PoolItem&& item) {
    if (slots_.size() >= capacity_) {  // overflow: drop everything pending
        dropped_.fetch_add(slots_.size(), std::memory_order_relaxed);
        slots_.clear();
    }
    if (slots_.capacity() == 0) slots_.reserve(capacity_);
    slots_.push_back(std::move(item));
    has_items_.store(true, std::memory_order_release);
}

void CXObjectPool::Push(PoolItem&& item, bool lock) {
    if (!lock) return PushLocked(std::move(item));
    std::lock_guard<std::mutex> guard(mutex_);
    PushLocked(std::move(item));
}

void CXObjectPool::Push(const TagValue& value, bool lock) {
    PoolItem item;
    item.kind = kPoolValue;
    item.value = value;
    Push(std::move(item), lock);
}

void CXObjectPool::Push(std::unique_ptr<ChangeBatch> batch, bool lock) {
    PoolItem item;
    item.kind = kPoolBatch;
    item.batch = std::move(batch);
    Push(std::move(item), lock);
}

void CXObjectPool::MoveAll(CXObjectPool& target, bool lock) {
    // Swapping the arrays hands over the whole burst in O(1); the target's old (cleared) array
    // becomes this pool's, so neither side allocates again once both have been used.
    target.slots_.clear();
    std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
    if (lock) guard.lock();
    slots_.swap(target.slots_);
    has_items_.store(false, std::memory_order_release);
    if (lock) guard.unlock();
    target.has_items_.store(!target.slots_.empty(), std::memory_order_release);
}

PoolItem CXObjectPool::Take(size_t index) {
    if (index >= slots_.size()) return PoolItem{};
    PoolItem out = std::move(slots_[index]);
    slots_[index].kind = kPoolNone;
    return out;
}

const PoolItem* CXObjectPool::Peek(size_t index) const {
    return index < slots_.size() ? &slots_[index] : nullptr;
}

void CXObjectPool::Clear(bool lock) {
    std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
    if (lock) guard.lock();
    slots_.clear();  // keeps the array for the next pushes
    has_items_.store(false, std::memory_order_release);
}

}  // namespace kestrel
