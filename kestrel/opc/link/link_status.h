#pragma once
// What a running link publishes for other threads: the counters, the state of its groups and
// its log. The status window reads a link through this alone.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel {

class CLogQueue;

struct LinkCounters {
    uint64_t data_callbacks = 0;
    uint64_t data_values = 0;
    uint64_t read_callbacks = 0;
    uint64_t read_values = 0;
};

// One link group as the status window shows it; the n-th entry serves the device's n-th group.
struct LinkGroupState {
    bool connection_point = false;  // the data callback's connection point container is held
    bool item_mgt = false;          // IOPCItemMgt is held
    size_t items = 0;               // items added
};

class ILinkStatus {
  public:
    virtual ~ILinkStatus() = default;
    // Any thread.
    virtual LinkCounters Counters() const = 0;
    // The link groups as of the last timer tick or disconnect; empty while none is created.
    virtual std::vector<LinkGroupState> GroupStates() const = 0;
    virtual CLogQueue& log_queue() = 0;
    virtual bool stopping() const = 0;
};

}  // namespace kestrel
