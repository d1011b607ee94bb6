#include "kestrel/remote_monitor/rm_writes.h"

#include <utility>

#include "common/text_codec.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {

int32_t CRMWrites::Issue(int32_t session, CDbTag& tag, RMWriteRecord record) {
    if (record.routers.empty()) return kIoWriteForbidden;
    // Whatever the client claimed, the answer comes from the remote monitor.
    record.routers.front().kind = kRouterRemoteMonitor;
    const uint64_t ticket = ++next_ticket_;
    const int32_t result =
        IoWrite(*this, tag, record.ToValue(), IoWritePath::kRemoteMonitor, ticket);
    if (result != kIoWriteQueued) return result;
    table_.emplace(ticket, Pending{session, std::move(record)});
    if (table_.size() > kMaxPending) table_.erase(table_.begin());
    return result;
}

void CRMWrites::DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) {
    if (!request) return;
    std::lock_guard lock(answers_mu_);
    answers_.push_back(std::move(request));
    answers_pending_ = true;
}

bool CRMWrites::HasAnswers() const {
    std::lock_guard lock(answers_mu_);
    return answers_pending_;
}

void CRMWrites::TakeAnswers(const std::function<void(int32_t, const RMWriteRecord&)>& send,
                            bool drop) {
    std::vector<std::unique_ptr<IoWriteRequest>> answers;
    {
        std::lock_guard lock(answers_mu_);
        answers.swap(answers_);
        answers_pending_ = false;
    }
    if (drop) return;
    for (const auto& answer : answers) {
        auto it = table_.find(answer->ticket);
        if (it == table_.end()) continue;
        Pending pending = std::move(it->second);
        table_.erase(it);
        pending.record.result = answer->result;
        pending.record.result_text = ToGbk(answer->result_text);
        send(pending.session, pending.record);
    }
}

}  // namespace kestrel
