// The "/set" interface of CHTChannel: commands become writes on the IoWrite route; a
// synchronous request parks its connection until every write has answered or its wait limit
// has passed, while the channel thread goes on serving and feeding.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/format.h"
#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/ht_json.h"
#include "kestrel/channels/http/ht_set_request.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/tagdb/number_text.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_writer.h"
#include "kestrel/write_route/write_audit.h"
#include "kestrel/write_route/write_tally.h"

namespace kestrel {

namespace {

// Result codes and texts given to a command in a synchronous answer when the write route did not
// answer it: -1 for a command refused before any write, -999 once the request's own wait limit has
// passed, and -9999 after the last-resort limit or when pending requests are abandoned.
constexpr int32_t kSetRefused = -1;
constexpr int32_t kSetTimedOut = -999;
constexpr int32_t kSetUnexpected = -9999;
constexpr const char* kTimedOutText = "等待IO设备响应超时";
constexpr const char* kUnexpectedText = "等待IO设备响应出现无法预期的错误";

// Milliseconds of the steady clock. It is used only for the last-resort limit, independently of
// CSysClock's uptime.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends every result that is still open with the given code and text. Results that were already
// answered or refused keep their own.
void MarkNotDone(SetBatch& batch, int32_t code, const char* text) {
    for (SetResult& r : batch.results) {
        if (r.done) continue;
        r.done = true;
        r.code = code;
        r.text = text;
    }
}

}  // namespace

// Counts from 1 up to kMaxBatchCounter and then starts again at 1, so the id after the one at the
// maximum is "R1".
std::string CHTChannel::NextBatchId() {
    batch_counter_ = batch_counter_ >= kMaxBatchCounter ? 1 : batch_counter_ + 1;
    return "R" + std::to_string(batch_counter_);
}

// Writes one audit record and tallies the write as refused. The record points at origin, asked and
// tx.last, which are locals or borrowed, so it is only valid during the Record call.
void CHTChannel::AuditSetRefusal(const HtExchange& exchange, const std::string& identity,
                                 const CTxTag& tx, const std::string& val, int32_t result) {
    const WriteOrigin origin{name, exchange.PeerText(), identity};
    const std::string tag = TagPathName(*tx.tag);
    const Value asked = Value::Text(val);
    AuditRecord record;
    record.origin = &origin;
    record.tag = tag;
    record.old_value = &tx.last;
    record.new_value = &asked;
    record.result = result;
    record.text = IoWriteFailureText(result);
    WriteAudit().Record(record);
    TallyWrite(tx.tag, static_cast<IWriteAnswerSink*>(this), WriteOutcome::kRefused);
}

// Parses the body again and audits, as unauthorised, every command that names a known device and
// tag. A body that cannot be parsed leaves no record, and neither does a command with an unknown
// device or tag.
void CHTChannel::AuditRefusedSet(const HtExchange& exchange, const std::string& identity) {
    SetRequest request;
    const int32_t parsed = ParseSetBody(exchange.body, request);
    if (parsed == kSetNoPayload || parsed == kSetNoCommands || parsed == kSetCmdsNotArray) return;
    for (const SetCommand& cmd : request.commands) {
        const HttpDevice* device = FindDevice(cmd.device);
        CTxTag* tx = device != nullptr ? device->FindTag(cmd.tag) : nullptr;
        if (tx == nullptr || tx->tag == nullptr) continue;
        AuditSetRefusal(exchange, identity, *tx, cmd.val, kIoWriteUnauthorised);
    }
}

// Returns true with `answer` filled when the request is answered now. Returns false when the
// request is parked in pending_; AnswerFinishedSets then answers it later through server_.
bool CHTChannel::HandleSet(HtExchange& exchange, HtAnswer& answer) {
    SetRequest request;
    switch (ParseSetBody(exchange.body, request)) {
        case kSetNoPayload:
            answer = ErrorReply(400, "no payload(body).");
            return true;
        case kSetNoCommands:
            monitor_.Add(kTrafficRx, "解析:没有可识别的命令字段");
            answer = ErrorReply(403);
            return true;
        case kSetCmdsNotArray:
            answer = ErrorReply(400, "no field:cmds");
            return true;
        default:
            break;
    }

    auto batch = std::make_unique<SetBatch>();
    batch->id = NextBatchId();
    batch->wait_sec = request.wait_sec;
    batch->start_ms = CSysClock::UptimeMs();
    batch->start_steady_ms = SteadyMs();
    int issued = 0;
    int denied = 0;  // refused by the channel's access: 403 when nothing was issued

    for (SetCommand& cmd : request.commands) {
        // A refused command: shown, and with "sync" reported in the result list.
        auto refuse = [&](std::string text, bool with_tag, bool with_val) {
            monitor_.AddText(kTrafficRx, text);
            if (!request.sync) return;
            SetResult r;
            r.uuid = cmd.uuid;
            r.device = cmd.device;
            if (with_tag) r.tag = cmd.tag;
            if (with_val) r.written = cmd.val;
            r.done = true;
            r.code = kSetRefused;
            r.text = std::move(text);
            batch->results.push_back(std::move(r));
        };
        const HttpDevice* device = FindDevice(cmd.device);
        if (device == nullptr) {
            refuse(FormatText("解析:无法定位设备:%s", cmd.device.c_str()), false, false);
            continue;
        }
        // Texts are UTF-8 inside the program, so the tag name is looked up as received.
        CTxTag* tx = device->FindTag(cmd.tag);
        if (tx == nullptr || tx->tag == nullptr) {
            refuse(FormatText("解析:设备定位:%s成功,但无法定位标签:%s", cmd.device.c_str(),
                              cmd.tag.c_str()),
                   true, false);
            continue;
        }
        // A read-only tag is audited as forbidden but is not counted in denied, so on its own it
        // leads to 400, not 403.
        if ((tx->tag->flags & kTagWritable) == 0) {
            AuditSetRefusal(exchange, exchange.identity, *tx, cmd.val, kIoWriteForbidden);
            refuse(FormatText("解析:设备定位:%s成功,但标签:%s没有可写权限.", cmd.device.c_str(),
                              cmd.tag.c_str()),
                   true, false);
            continue;
        }
        if (!cmd.has_val) {
            refuse(FormatText("解析:%s.%s 控制缺少val字段", cmd.device.c_str(), cmd.tag.c_str()),
                   true, false);
            continue;
        }
        Value value;
        switch (cmd.vt) {
            case kValueInt32:
                value = Value::Int32(LeadingInt32(cmd.val));
                monitor_.Add(kTrafficRx, "IO下置: Tag=%s Value=%d", tx->name.c_str(),
                             value.number.i32);
                break;
            case kValueFloat64:
                value = Value::Float64(LeadingReal(cmd.val));
                // "nan", "inf" or a number beyond the double range: no device value means that.
                if (!std::isfinite(value.number.f64)) {
                    refuse(FormatText("IO下置:%s.%s val字段不是有限数值(NaN/Inf),拒绝写入",
                                      cmd.device.c_str(), cmd.tag.c_str()),
                           true, true);
                    continue;
                }
                monitor_.Add(kTrafficRx, "IO下置: Tag=%s Value=%.5f", tx->name.c_str(),
                             value.number.f64);
                break;
            case kValueText:
                value = Value::Text(cmd.val);
                monitor_.Add(kTrafficRx, "IO下置: Tag=%s Value=%s", tx->name.c_str(),
                             cmd.val.c_str());
                break;
            default:
                refuse(FormatText("IO下置:%s.%s vt字段不支持的数据类型或数据错误",
                                  cmd.device.c_str(), cmd.tag.c_str()),
                       true, true);
                continue;
        }
        // A stopped link is logged by IoWrite; the command still counts as issued and, when
        // waited for, ends as timed out. The answer finds the command again by its ticket.
        // exchange.identity names the bearer token that asked (empty when none is configured).
        const uint64_t ticket = ++write_ticket_;
        // Only synchronous commands that were issued carry this ticket in a result, and
        // DrainWriteResponses matches the route's answers against those tickets.
        WriteAsk ask{{name, exchange.PeerText(), exchange.identity}, tx->last, &access};
        const int32_t written =
            IoWrite(*this, *tx->tag, std::move(value), IoWritePath::kHttp, ticket, std::move(ask));
        // Access refusals reported by IoWrite count in denied, which turns an answer where nothing
        // was issued into 403.
        if (IsAccessRefusal(written)) {
            ++denied;
            refuse(IoWriteFailureText(written), true, true);
            continue;
        }
        ++issued;
        if (request.sync) {
            SetResult r;
            r.ticket = ticket;
            // The command's texts can be moved out here because the refuse lambda is never called
            // again for this command.
            r.uuid = std::move(cmd.uuid);
            r.device = std::move(cmd.device);
            r.tag = std::move(cmd.tag);
            r.written = std::move(cmd.val);
            r.tx = tx;
            batch->results.push_back(std::move(r));
        }
    }

    // Example: three commands, one refused by access and two with unknown devices. Nothing is
    // issued and denied is 1, so the answer is 403.
    const unsigned refused_status = denied > 0 ? 403 : 400;
    if (!request.sync) {
        answer = issued > 0   ? HtAnswer{200, HtContent::kErrorJson, SetAcceptedAnswer()}
                 : denied > 0 ? ErrorReply(403, "write refused")
                              : ErrorReply(400, "no valid cmd");
        return true;
    }
    // A synchronous request with nothing issued is answered at once, with only its refusals in the
    // list.
    if (issued == 0) {
        answer = HtAnswer{refused_status, HtContent::kChannelJson, SetResultAnswer(batch->results)};
        return true;
    }
    // Waiting: first see whether the link has already answered, then park the request.
    SetBatch* waiting = batch.get();
    // The batch is pushed before draining so that answers already queued find its tickets. Its
    // exchange stays null until parking, so AnswerFinishedSets leaves the batch alone in the
    // meantime.
    pending_.push_back(std::move(batch));
    DrainWriteResponses();
    if (CheckSetBatch(*waiting)) {
        answer = RemovePending(waiting);
        return true;
    }
    // From here the exchange must stay valid until the batch is answered or abandoned.
    waiting->exchange = &exchange;
    return false;
}

// Takes all answers queued by the write route and records each one on the pending batch that holds
// its ticket.
void CHTChannel::DrainWriteResponses() {
    if (!HasWriteResponses()) return;
    std::vector<std::unique_ptr<IoWriteRequest>> responses;
    TakeWriteResponses(responses);
    for (const auto& response : responses) {
        monitor_.Add(kTrafficRx, ">>> IO Write Responsed. Result=%d Inf:%s", response->result,
                     response->result_text.c_str());
        SetBatch* batch = nullptr;
        const SetResult* issued = nullptr;
        // The search stops at the first result in pending_ order whose ticket equals the answer's
        // ticket.
        for (const auto& b : pending_) {
            for (const SetResult& r : b->results) {
                if (r.ticket != 0 && r.ticket == response->ticket) {
                    batch = b.get();
                    issued = &r;
                    break;
                }
            }
            if (batch) break;
        }
        // Answers of writes nobody waits for are only shown. As the interface has always
        // matched answers (by the text "batch id;uuid"), a uuid that itself holds ';' is never
        // matched, and the answer goes to the batch's first command with that uuid.
        if (batch == nullptr || issued->uuid.find(';') != std::string::npos) continue;
        const std::string uuid = issued->uuid;
        // Example: two commands with uuid "a". The answer for the second command's ticket is
        // written to the first, so the second stays open until a limit ends it. The first result
        // with that uuid is taken even when it is already done.
        for (SetResult& r : batch->results) {
            if (r.uuid != uuid) continue;
            r.code = response->result;
            r.text = response->result_text;
            r.done = true;
            break;
        }
    }
}

// Checks in this order: every result done; the request's own wait limit on CSysClock uptime; the
// last-resort limit on the steady clock. Example: wait_sec 3 and a start at uptime 10000 ms give
// -999 to the results still unanswered at 13000 ms or later.
bool CHTChannel::CheckSetBatch(SetBatch& batch) {
    if (std::all_of(batch.results.begin(), batch.results.end(),
                    [](const SetResult& r) { return r.done; }))
        return true;
    if (CSysClock::UptimeMs() - batch.start_ms >= static_cast<uint64_t>(batch.wait_sec) * 1000u) {
        MarkNotDone(batch, kSetTimedOut, kTimedOutText);
        return true;
    }
    if (SteadyMs() - batch.start_steady_ms >= kSetLastResortMs) {
        MarkNotDone(batch, kSetUnexpected, kUnexpectedText);
        return true;
    }
    return false;
}

// The answer is built before erasing because erasing destroys the batch. The batch must be in
// pending_.
HtAnswer CHTChannel::RemovePending(SetBatch* batch) {
    HtAnswer answer{200, HtContent::kChannelJson, SetResultAnswer(batch->results)};
    pending_.erase(std::find_if(pending_.begin(), pending_.end(),
                                [batch](const auto& b) { return b.get() == batch; }));
    return answer;
}

void CHTChannel::AnswerFinishedSets() {
    // i is not advanced after a removal, because the next batch moves into slot i.
    for (size_t i = 0; i < pending_.size();) {
        SetBatch* batch = pending_[i].get();
        // A batch without an exchange is still inside HandleSet and is left alone.
        if (batch->exchange == nullptr || !CheckSetBatch(*batch)) {
            ++i;
            continue;
        }
        // The exchange is copied before RemovePending destroys the batch. Without a server_ the
        // answer is dropped.
        HtExchange* exchange = batch->exchange;
        HtAnswer answer = RemovePending(batch);
        if (server_) server_->Answer(*exchange, std::move(answer));
    }
}

// Ends every pending batch by giving -9999 to its open results, and empties pending_. A batch
// without an exchange is removed without being answered.
void CHTChannel::AbandonPendingSets() {
    while (!pending_.empty()) {
        SetBatch* batch = pending_.front().get();
        MarkNotDone(*batch, kSetUnexpected, kUnexpectedText);
        HtExchange* exchange = batch->exchange;
        HtAnswer answer = RemovePending(batch);
        if (server_ && exchange != nullptr) server_->Answer(*exchange, std::move(answer));
    }
}

}  // namespace kestrel
