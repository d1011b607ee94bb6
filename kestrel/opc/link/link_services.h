#pragma once
// What a link needs of the application: the update pool (pool 1), the event store and the way
// to post to the main thread. Write answers go to each request's own answer sink. Owned by the
// application; a link only holds the pointers while it runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrel {

class CXObjectPool;
class CEventStore;

struct LinkServices {
    CXObjectPool* updates = nullptr;  // the application's pool 1
    CEventStore* events = nullptr;
    // Posts to the main thread; empty means PostMainMessage.
    std::function<void(uint32_t msg, uint64_t wparam, uint64_t lparam)> post_main;
    // The home's PKI folder: the OPC UA link's client certificate and trusted servers.
    std::string pki_dir;
};

}  // namespace kestrel
