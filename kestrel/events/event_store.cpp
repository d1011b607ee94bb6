#include "kestrel/events/event_store.h"

#include <algorithm>

namespace kestrel {

void CEventStore::AddEventBatch(EventList list) {
    // Built outside the lock: producers only hold it for the append.
    auto batch = std::make_shared<const EventList>(std::move(list));
    EventBatch dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
    pending_ = true;
    if (batches_.size() > kMaxBatches) {
        dropped = std::move(batches_.front());
        batches_.pop_front();
    }
}

bool CEventStore::HasPending() const {
    std::lock_guard lock(mu_);
    return pending_;
}

std::vector<EventBatch> CEventStore::TakeBatches() {
    std::vector<EventBatch> out;
    std::lock_guard lock(mu_);
    out.reserve(batches_.size());
    for (auto& b : batches_) out.push_back(std::move(b));
    batches_.clear();
    pending_ = false;
    return out;
}

void CEventStore::Subscribe(IEventSubscriber* subscriber) {
    if (subscriber == nullptr) return;
    if (std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end())
        subscribers_.push_back(subscriber);
}

void CEventStore::Unsubscribe(IEventSubscriber* subscriber) {
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber),
                       subscribers_.end());
}

size_t CEventStore::DistributeEvents() {
    if (!HasPending()) return 0;
    const std::vector<EventBatch> batches = TakeBatches();
    // By index and on a copy: a subscriber may unsubscribe while being told.
    const std::vector<IEventSubscriber*> subscribers = subscribers_;
    for (const EventBatch& batch : batches) {
        for (IEventSubscriber* s : subscribers) {
            if (std::find(subscribers_.begin(), subscribers_.end(), s) != subscribers_.end())
                s->OnEventBatch(batch);
        }
    }
    return batches.size();
}

}  // namespace kestrel
