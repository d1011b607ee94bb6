#pragma once
// Apartments: a thread that owns OPC objects registers a function that posts work to its own
// queue. Objects created on that thread remember its apartment and deliver every callback (data
// change, completions, events, shutdown) by posting there, so callbacks never run on a foreign
// thread. A thread without an apartment is free-threaded: callbacks reach it on whatever thread
// the server produces them.
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrel {

using Work = std::function<void()>;
using PostWork = std::function<void(Work)>;

class Apartment {
  public:
    explicit Apartment(PostWork post);
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // Hands `w` to the owning thread's queue; false (and `w` dropped) once the apartment closed.
    bool Post(Work w);
    // After Close nothing more is posted: the thread left its apartment or ended.
    void Close();
    bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

  private:
    std::mutex mutex_;
    PostWork post_;
    bool closed_ = false;
    const std::thread::id owner_;
};

using ApartmentPtr = std::shared_ptr<Apartment>;

// The calling thread's apartment, or null when it has none.
ApartmentPtr CurrentApartment();

// Registers the calling thread's apartment for the lifetime of the scope (scopes nest: the
// previous apartment comes back at the end). Closes the apartment on destruction.
class ApartmentScope {
  public:
    explicit ApartmentScope(PostWork post);
    ~ApartmentScope();
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;
    const ApartmentPtr& apartment() const { return apartment_; }

  private:
    ApartmentPtr apartment_;
    ApartmentPtr previous_;
};

// Runs `w` in `apartment` (posted), or at once on the calling thread when there is none.
void DeliverTo(const ApartmentPtr& apartment, Work w);

}  // namespace kestrel
