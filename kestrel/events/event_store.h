#pragma once
// CEventStore: the application's store of event lists. OPC links add lists from their threads;
// the main thread takes them (on message 0x478 code 7) and gives every subscriber the same
// read-only list, so the HTTP channels, the remote monitor and the event window share one copy.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/events/opc_event_record.h"

namespace kestrel {

using EventList = std::vector<COPCEventRecord>;
using EventBatch = std::shared_ptr<const EventList>;

// A consumer of event lists, called on the main thread in subscription order.
class IEventSubscriber {
  public:
    virtual ~IEventSubscriber() = default;
    virtual void OnEventBatch(const EventBatch& batch) = 0;
};

class CEventStore {
  public:
    static constexpr size_t kMaxBatches = 4096;

    // Any thread. Appends the list; beyond kMaxBatches waiting lists the oldest is dropped.
    void AddEventBatch(EventList list);
    bool HasPending() const;
    // Main thread: every waiting list, oldest first; clears the pending flag.
    std::vector<EventBatch> TakeBatches();

    // Main thread. A subscriber stays registered until it unsubscribes; it must do so before
    // it is destroyed.
    void Subscribe(IEventSubscriber* subscriber);
    void Unsubscribe(IEventSubscriber* subscriber);
    // Main thread: takes every waiting list and hands each, in order, to every subscriber.
    // Returns the number of lists handed on.
    size_t DistributeEvents();

  private:
    Mailbox<EventBatch, std::deque<EventBatch>> batches_{kMaxBatches};
    std::vector<IEventSubscriber*> subscribers_;
};

}  // namespace kestrel
