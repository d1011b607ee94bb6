#pragma once
// CRMWrites: the remote monitor's side of its clients' writes. Each write it queues is one entry
// of its table, keyed by the ticket the write command carries: the session that asked and the
// record the client sent, which goes back to that session with the result filled in. The write
// command itself knows nothing of sessions or records.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/remote_monitor/rm_write_record.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {

class CDbTag;

class CRMWrites : public IWriteAnswerSink {
  public:
    // Writes waiting for their answer. A link that stops with writes still queued never answers
    // them; beyond this the oldest entry is forgotten, so such losses cannot pile up.
    static constexpr size_t kMaxPending = 16384;

    // Main thread: asks for the write `record` describes on `tag` (IoWrite's checks, log source
    // "RMClient"; `ask`: who asks and what the server allows). A queued write is remembered with
    // its record, whose first router now names the remote monitor; the record must have a
    // router. A write the server's access refuses is answered at once with the refusal as its
    // result. Returns IoWrite's result.
    int32_t Issue(int32_t session, CDbTag& tag, RMWriteRecord record, WriteAsk ask = {});

    // Any thread (an OPC link): a completed write.
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) override;
    bool HasAnswers() const;
    // Main thread: hands each completed write's record, result filled in, to `send` with the
    // session that asked. With `drop`, the answers are only freed.
    void TakeAnswers(const std::function<void(int32_t session, const RMWriteRecord&)>& send,
                     bool drop = false);

    size_t pending() const { return table_.size(); }

  private:
    struct Pending {
        int32_t session = 0;
        RMWriteRecord record;
    };
    uint64_t next_ticket_ = 0;
    std::map<uint64_t, Pending> table_;  // main thread; in ticket order, the oldest first
    Mailbox<std::unique_ptr<IoWriteRequest>> answers_;
};

}  // namespace kestrel
