/*
 * Queues clients' writes through IoWrite, each under a fresh ticket, and remembers each queued
 * write with its session and record. On the main thread, completed answers are matched back to
 * those entries by ticket. An access refusal is answered through the same mailbox as a device's
 * answer, so every reply leaves through TakeAnswers.
 */
#include "kestrel/remote_monitor/rm_writes.h"

#include <utility>

#include "common/text_codec.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {

int32_t CRMWrites::Issue(int32_t session, CDbTag& tag, RMWriteRecord record, WriteAsk ask) {
    // A record with no router is refused before a ticket is taken, and nothing is remembered.
    if (record.routers.empty()) return kIoWriteForbidden;
    // Whatever the client claimed, the answer comes from the remote monitor.
    record.routers.front().kind = kRouterRemoteMonitor;
    // Tickets start at 1 and only grow, so the map's first entry is the oldest, which the trim
    // below removes.
    const uint64_t ticket = ++next_ticket_;
    const int32_t result =
        IoWrite(*this, tag, record.ToValue(), IoWritePath::kRemoteMonitor, ticket, std::move(ask));
    if (IsAccessRefusal(result)) {
        // Answered like a write the device refused; the next tick sends it.
        auto refusal = std::make_unique<IoWriteRequest>();
        refusal->ticket = ticket;
        refusal->result = result;
        refusal->result_text = IoWriteFailureText(result);
        answers_.Put(std::move(refusal));
    } else if (result != kIoWriteQueued) {
        return result;
    }
    table_.emplace(ticket, Pending{session, std::move(record)});
    // At most one entry is added per call, so removing one keeps the table at kMaxPending.
    if (table_.size() > kMaxPending) table_.erase(table_.begin());
    return result;
}

void CRMWrites::DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) {
    if (request) answers_.Put(std::move(request));
}

bool CRMWrites::HasAnswers() const {
    return answers_.Pending();
}

void CRMWrites::TakeAnswers(const std::function<void(int32_t, const RMWriteRecord&)>& send,
                            bool drop) {
    for (const auto& answer : answers_.TakeAll()) {
        auto it = table_.find(answer->ticket);
        // An answer whose entry was trimmed, or was never made, is discarded.
        if (it == table_.end()) continue;
        Pending pending = std::move(it->second);
        table_.erase(it);
        // With drop, the entry is still erased, so freed answers leave no pending record behind.
        if (drop) continue;
        pending.record.result = answer->result;
        pending.record.result_text = ToGbk(answer->result_text);
        send(pending.session, pending.record);
    }
}

}  // namespace kestrel
