#pragma once
// What a link needs of the application: the update pool (pool 1), the event store, the remote
// monitor's write results and the way to post to the main thread. Owned by the application; a
// link only holds the pointers while it runs.
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrel {

class CXObjectPool;
class CEventStore;
struct IoWriteRequest;

// The remote monitor server's side of completed writes (router kind 0).
class IRemoteWriteResults {
public:
    virtual ~IRemoteWriteResults() = default;
    // Any thread: keeps a completed request; the main thread is told with 0x478 code 6.
    virtual void AddWriteResult(std::unique_ptr<IoWriteRequest> request) = 0;
    // Main thread, on 0x478 code 6: answers the clients whose writes completed.
    virtual void SendWriteResults() = 0;
};

struct LinkServices {
    CXObjectPool* updates = nullptr;  // the application's pool 1
    CEventStore* events = nullptr;
    IRemoteWriteResults* remote_writes = nullptr;  // none until a remote monitor serves
    // Posts to the main thread; empty means PostMainMessage.
    std::function<void(uint32_t msg, uint64_t wparam, uint64_t lparam)> post_main;
};

}  // namespace kestrel
