#pragma once
// The records of the HTTP channel: the device map that mirrors the run tags, the batches handed
// to the push client, and the bookkeeping of one "/set" request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrel/events/opc_event_record.h"
#include "kestrel/tagdb/tag_value.h"
#include "kestrel/tagdb/tx_tag.h"

namespace kestrel {

// One OPC device as the HTTP channel publishes it. Its CTxTags live as long as the device map,
// so the run tags' back-references and queued value copies may point at them.
struct HttpDevice {
    std::string name;
    std::vector<std::unique_ptr<CTxTag>> tags;               // bind order
    std::unordered_map<std::string, CTxTag*> by_lower_name;  // first tag of each name
    // The device answer is rebuilt only after a value of the device changed: polling clients
    // usually ask far more often than a slow plant changes. Channel thread only.
    uint64_t changes = 0;
    uint64_t answer_changes = 0;
    std::string answer;

    // ASCII case-insensitive; null when the device has no such tag.
    CTxTag* FindTag(const std::string& name) const;
};

// An event held by the channel: the record and the shared list that keeps it alive.
struct EventRef {
    std::shared_ptr<const std::vector<COPCEventRecord>> list;
    const COPCEventRecord* record = nullptr;
};

// What the channel thread hands to the push client: value copies (each owned by its CTxTag
// through TagValue::owner) and events, in arrival order within each kind.
struct PushBatch {
    static constexpr size_t kMaxValues = 4096;
    // Events are bounded as well: while the receiver refuses, a batch of events alone would
    // otherwise grow for as long as the refusal lasts.
    static constexpr size_t kMaxEvents = 1000;
    std::vector<TagValue> values;
    std::vector<EventRef> events;
};

// The outcome of one command of a "/set" request.
struct SetResult {
    std::string uuid;
    std::string device;
    std::string tag;
    std::string written;  // the "val" text as received
    CTxTag* tx = nullptr;
    bool done = false;
    int32_t code = 0;
    std::string text;
    uint64_t ticket = 0;  // of the write issued for the command; 0 when refused
};

struct HtExchange;

// One "/set" request with "sync" 1 while it waits for its write results.
struct SetBatch {
    std::string id;  // "R%d" with the channel's batch counter
    int32_t wait_sec = 1;
    uint64_t start_ms = 0;        // uptime milliseconds: the wait limit is kept to the millisecond
    int64_t start_steady_ms = 0;  // for the last-resort limit, independent of the uptime clock
    std::vector<SetResult> results;
    HtExchange* exchange = nullptr;  // the parked request
};

}  // namespace kestrel
