#pragma once
// IoWriteRequest: the write command, one write of one tag on its way from a requester (a
// northbound channel or a remote monitor session) to the OPC item and back. It carries what the
// write itself needs and who asked, for the audit record; what the requester must say when the
// answer comes stays with the requester, found again by the ticket.
#include <cstdint>
#include <memory>
#include <string>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

class CDbTag;
struct IoWriteRequest;

// The requester's side of a completed write. The link thread that completed the write calls it;
// the requester must outlive every request it has queued (channels are retired, not freed, until
// the links of the configuration they served have stopped).
class IWriteAnswerSink {
  public:
    virtual ~IWriteAnswerSink() = default;
    // Any thread. Takes the completed request; never blocks longer than a short append.
    virtual void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) = 0;
};

// The link side of a write: takes the request, which it owns from then on, and answers through
// its sink. Any thread.
class IWriteQueue {
  public:
    virtual ~IWriteQueue() = default;
    virtual void QueueWrite(std::unique_ptr<IoWriteRequest> request) = 0;
};

// Who asked for a write, for its audit record.
struct WriteOrigin {
    std::string channel;   // the channel's name; "RM" for the remote monitor
    std::string peer;      // the client's address and port; the broker for MQTT
    std::string identity;  // UA user name, MQTT client id, HTTP token name; empty when none
};

struct IoWriteRequest {
    CDbTag* tag = nullptr;
    Value value;                              // kinds 1, 2, 3, 6; kind 4 (a block) writes nothing
    IWriteAnswerSink* answer_sink = nullptr;  // who gets the completed request
    uint64_t ticket = 0;                      // the requester's key to its own record of the write
    int32_t result = 0;                       // filled by the link: 0 done, negative on failure
    std::string result_text;                  // filled with the result (UTF-8)
    // For the audit record written when the answer is delivered; filled by IoWrite.
    WriteOrigin origin;
    std::string tag_name;  // "device.group.tag"
    Value old_value;       // what the requester last saw of the tag (kind 0: it keeps none)
};

// Writes the request's audit record, then hands it to its answer sink; a request without one is
// freed.
void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request);

}  // namespace kestrel
