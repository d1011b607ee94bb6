// Writes: the inbox filled by queue_write, distribution to the groups' queues, one write call per
// group (asynchronous when the group offers it, else synchronous), completion and the answers.
#include <algorithm>
#include <utility>

#include "common/format.h"
#include "kestrel/core/messages.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/opc/link/value_convert.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

namespace {

// Only kWriteAccepted keeps a batch waiting for OnWriteComplete; every other result answers it at
// once.
constexpr int32_t kWriteAccepted = 0;  // asynchronous write accepted: completion follows
constexpr int32_t kWriteSyncDone = 1;  // synchronous write returned
constexpr int32_t kWriteNoGroup = -1;
constexpr int32_t kWriteAsyncFailed = -2;
constexpr int32_t kWriteFailed = -9;

// The request gets its result here, but it goes back to its sender only through Deliver.
void Answer(IoWriteRequest& r, int32_t result, std::string text) {
    r.result = result;
    r.result_text = std::move(text);
}

}  // namespace

void CRxLinkThread::QueueWrite(std::unique_ptr<IoWriteRequest> request) {
    // Each request posts one work code, but DistributeWrites takes the whole inbox. Later codes
    // find it empty and return.
    if (!request) return;
    inbox_.Put(std::move(request));
    PostWork(kLinkWrites);
}

void CRxLinkThread::DistributeWrites() {
    std::vector<std::unique_ptr<IoWriteRequest>> requests = inbox_.TakeAll();
    if (requests.empty()) return;
    for (auto& request : requests) {
        auto* item = request->tag ? request->tag->link_item : nullptr;
        // A request whose tag has no link item, or whose item has no group, is answered with -1 at
        // once.
        if (item == nullptr || item->group == nullptr) {
            Answer(*request, -1, "invalid opcitem");
            Deliver(std::move(request));
            continue;
        }
        // Queued by group, so each group's requests go out in a single write call.
        item->group->write_queue.push_back(std::move(request));
    }
    for (auto& group : groups_) issue_writes(*group);
}

void CRxLinkThread::issue_writes(CRxLinkGroup& group) {
    if (group.write_queue.empty()) return;
    auto batch = std::make_unique<WriteBatch>();
    // After 0xFFFFFFFF the counter wraps to 0 and is bumped again to 1.
    if (++transaction_counter_ == 0) ++transaction_counter_;  // 0 is never a transaction id
    batch->transaction_id = transaction_counter_;
    batch->entries.reserve(group.write_queue.size());
    for (auto& request : group.write_queue) {
        auto* item = request->tag->link_item;
        WriteBatch::Entry entry;
        entry.client_handle = item->client_handle;
        entry.server_handle = item->server_handle;
        entry.value.vt = item->data_type;
        ValueToVariant(request->value, item->data_type, entry.value);
        entry.request = std::move(request);
        batch->entries.push_back(std::move(entry));
    }
    group.write_queue.clear();
    // Synchronous and failed calls complete here. Only a synchronous call can leave known per-item
    // errors.
    if (WriteCall(group, *batch) != kWriteAccepted) {
        complete_batch(std::move(batch));
        return;
    }
    awaiting_.push_back(std::move(batch));
    // With 1025 batches waiting, the front one, which is the oldest since batches are appended, is
    // answered as -1 "Error". A later completion for it no longer finds it and is ignored.
    if (awaiting_.size() > kMaxWritesAwaiting) {
        std::unique_ptr<WriteBatch> oldest = std::move(awaiting_.front());
        awaiting_.erase(awaiting_.begin());
        complete_batch(std::move(oldest));
    }
}

void CRxLinkThread::AnswerUnfinishedWrites() {
    // Taken out first, so complete_batch never runs while awaiting_ is being iterated.
    std::vector<std::unique_ptr<WriteBatch>> unfinished = std::exchange(awaiting_, {});
    for (auto& batch : unfinished) complete_batch(std::move(batch));
}

int32_t CRxLinkThread::WriteCall(CRxLinkGroup& group, WriteBatch& batch) {
    // The asynchronous interface is preferred. Handles and values keep entry order, so error i
    // belongs to entry i.
    if (!group.has_group_object()) return kWriteNoGroup;
    LogDa("Write Item:...");
    const DWORD n = static_cast<DWORD>(batch.entries.size());
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> values;
    handles.reserve(n);
    values.reserve(n);
    for (const auto& e : batch.entries) {
        handles.push_back(e.server_handle);
        values.push_back(e.value);
    }
    int32_t result = kWriteFailed;
    std::vector<HRESULT> errors;
    if (IOPCAsyncIO2* async = group.async_io()) {
        LogDa("Write Item: Async...");
        const HRESULT hr = async->Write(n, handles.data(), values.data(), batch.transaction_id,
                                        &batch.cancel_id, &errors);
        if (FAILED(hr)) {
            LogDa(FormatText("Async Write Error: %08X", static_cast<unsigned>(hr)));
            result = kWriteAsyncFailed;
        } else {
            // S_FALSE counts as failed, so the batch is answered at once instead of waiting. The
            // per-item errors of an asynchronous call are only logged.
            result = hr == S_FALSE ? kWriteAsyncFailed : kWriteAccepted;
            LogDa("Async Write Commit!");
            for (HRESULT e : errors) {
                if (FAILED(e))
                    LogDa(FormatText("Async Write Error: %X %s", static_cast<unsigned>(e),
                                     error_text("Inf:", e).c_str()));
            }
        }
        // The real results come with OnWriteComplete.
    } else if (IOPCSyncIO* sync = group.sync_io()) {
        LogDa("Write Item: Sync...");
        const HRESULT hr = sync->Write(n, handles.data(), values.data(), &errors);
        if (FAILED(hr)) {
            LogDa(FormatText("Sync Write Error: %d", hr));
            result = kWriteFailed;
        } else {
            result = kWriteSyncDone;
            if (!errors.empty()) {
                for (HRESULT e : errors) {
                    if (FAILED(e))
                        LogDa(FormatText("Sync Write Error: %08X. %s", static_cast<unsigned>(e),
                                         error_text("Inf:", e).c_str()));
                }
                // Per-item errors are stored only when the server returned some.
                batch.errors = std::move(errors);
                batch.errors_known = true;
            } else {
                LogDa("Sync Write Success");
            }
        }
    } else {
        LogDa("Write Item:写失败,没有相应的写操作接口!");
    }
    LogDa("Write Item:写操作完成!");
    return result;
}

void CRxLinkThread::complete_batch(std::unique_ptr<WriteBatch> batch) {
    // Results count only with exactly one error per entry; otherwise every entry gets -1 "Error".
    // A failed item gets -9 with its code in hex, and a succeeded item gets 0.
    const bool known = batch->errors_known && batch->errors.size() == batch->entries.size();
    for (size_t i = 0; i < batch->entries.size(); ++i) {
        IoWriteRequest& request = *batch->entries[i].request;
        if (!known) {
            Answer(request, -1, "Error");
        } else if (FAILED(batch->errors[i])) {
            Answer(request, -9, FormatText("%08X", static_cast<unsigned>(batch->errors[i])));
        } else {
            request.result = 0;
        }
        Deliver(std::move(batch->entries[i].request));
    }
    // One notice to the main thread per batch, after all its requests were delivered.
    if (!stopping_) WithModel([this] { PostMain(kOpcWriteResults); });
}

void CRxLinkThread::Deliver(std::unique_ptr<IoWriteRequest> request) {
    if (!request) return;
    // After Abandon the request is dropped instead of delivered.
    WithModel([&] { DeliverWriteAnswer(std::move(request)); });
}

void CRxLinkThread::OnWriteComplete(DWORD transaction_id, DWORD count,
                                    const OPCHANDLE* client_handles, const HRESULT* errors) {
    if (stopping_) return;
    last_callback_time_ = Now();
    auto record = std::make_shared<WriteCompletion>();
    record->transaction_id = transaction_id;
    record->count = count;
    // The arrays are copied because the posted work runs after the callback has returned. A null
    // array leaves its vector empty, which then fails the size check in OnWriteCompletion.
    if (client_handles) record->client_handles.assign(client_handles, client_handles + count);
    if (errors) record->errors.assign(errors, errors + count);
    PostWork(kLinkWriteComplete, std::move(record));
}

void CRxLinkThread::OnWriteCompletion(const WriteCompletion& c) {
    auto it = std::find_if(awaiting_.begin(), awaiting_.end(),
                           [&](const auto& b) { return b->transaction_id == c.transaction_id; });
    // An unknown transaction, or one already answered by the cap, is ignored.
    if (it == awaiting_.end()) return;
    std::unique_ptr<WriteBatch> batch = std::move(*it);
    awaiting_.erase(it);
    const size_t n = batch->entries.size();
    // Client handles must match entry by entry. For example, entries {4, 7} with a completion of
    // {4, 9} and errors {S_OK, S_OK} give {S_OK, -1}: the first request is answered 0, the second
    // -9 "FFFFFFFF".
    if (c.count == n && n > 0 && c.client_handles.size() == n && c.errors.size() == n) {
        batch->errors.resize(n);
        for (size_t i = 0; i < n; ++i) {
            batch->errors[i] =
                c.client_handles[i] == batch->entries[i].client_handle ? c.errors[i] : -1;
        }
        batch->errors_known = true;
    }
    complete_batch(std::move(batch));
}

}  // namespace kestrel
