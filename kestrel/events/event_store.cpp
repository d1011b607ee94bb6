/*
 * Collects event lists from producer threads in a bounded mailbox and hands each taken list, on
 * the main thread, to the registered subscribers. AddEventBatch wraps a list once in a shared
 * read-only pointer, so DistributeEvents passes one object to every subscriber. The subscriber
 * vector has no lock, so Subscribe, Unsubscribe and DistributeEvents must share one thread.
 */
#include "kestrel/events/event_store.h"

#include <algorithm>

namespace kestrel {

void CEventStore::AddEventBatch(EventList list) {
    // Built outside the lock: producers only hold it for the append.
    batches_.Put(std::make_shared<const EventList>(std::move(list)));
}

bool CEventStore::HasPending() const {
    return batches_.Pending();
}

std::vector<EventBatch> CEventStore::TakeBatches() {
    std::deque<EventBatch> taken = batches_.TakeAll();
    // Moves the shared pointers out of the deque, so no reference count changes on the way.
    return std::vector<EventBatch>(std::make_move_iterator(taken.begin()),
                                   std::make_move_iterator(taken.end()));
}

void CEventStore::Subscribe(IEventSubscriber* subscriber) {
    // A repeated subscription keeps the subscriber's first place and adds no second call.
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
            // A subscriber removed by an earlier callback in this round is skipped. One added
            // during the round only sees lists from the next call.
            if (std::find(subscribers_.begin(), subscribers_.end(), s) != subscribers_.end())
                s->OnEventBatch(batch);
        }
    }
    return batches.size();
}

}  // namespace kestrel
