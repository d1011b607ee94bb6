#pragma once
// A thread-safe queue of work items for a thread that serves an apartment: other threads post,
// the owner runs them between its own duties.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "kestrel/opc/apartment.h"

namespace kestrel {

class WorkQueue {
  public:
    void Post(Work w);
    // A posting function for ApartmentScope; the queue must outlive the apartment.
    PostWork Poster();
    // Runs what is queued now (not what those items post); returns how many ran.
    size_t RunPending();
    // Waits up to `timeout` for at least one item, then runs what is queued.
    size_t WaitAndRun(std::chrono::milliseconds timeout);
    size_t Size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Work> items_;
};

}  // namespace kestrel
