#include "kestrel/remote_monitor/rm_session.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/byte_order.h"
#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/remote_monitor/rm_frame.h"
#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_write_record.h"
#include "kestrel/remote_monitor/rm_writes.h"

namespace kestrel {

namespace {

constexpr const char* kSource = "RMClient";
// A page starts small: an idle session should cost little; busy ones grow theirs.
constexpr size_t kPageInitial = 1024;
constexpr size_t kPageGrowStep = 64 * 1024;
// Offsets of dbver and the record count in a data page frame.
constexpr size_t kPageDbverAt = kRMHeaderSize;
constexpr size_t kPageCountAt = kRMHeaderSize + kRMPageCountOffset;

constexpr uint64_t kDropLogIntervalMs = 1000;
// A buffer that took a large read is given back rather than kept for the next one.
constexpr size_t kKeepReceivedCapacity = 256 * 1024;

bool KnownWantedKind(int32_t kind) {
    return kind == kRMWantInt32 || kind == kRMWantDouble || kind == kRMWantText ||
           kind == kRMWantInt64;
}

}  // namespace

CFSArchive ConfigurationFrame(const CDb& db) {
    // Roughly what a tag costs in the catalogue, so a large one is not grown step by step.
    constexpr size_t kBytesPerTag = 48;
    CFSArchive frame = BeginFrame(kRMConfiguration, kRMSubConfiguration, 0,
                                  kRMHeaderSize + 64 + db.TagCount() * kBytesPerTag);
    EncodeConfiguration(db, frame);
    return frame;
}

RMPrepared PrepareMessage(CRMFrameReader& reader, RMMessage& m, size_t tag_count,
                          RMInflateBudget& budget) {
    if (!m.compressed) return RMPrepared::kReady;
    const uint32_t cap = RMInflateCap(m.kind, tag_count);
    const size_t stated = m.payload.size() >= 4 ? LoadLE<uint32_t>(m.payload.data()) : 0;
    if (stated > cap) {
        // Told at most once a second: a peer can send such frames far faster than a log takes.
        const uint64_t now = CSysClock::UptimeMs();
        if (!budget.drop_told || now - budget.drop_told_ms >= kDropLogIntervalMs) {
            Log(kLogError, kSource,
                FormatText("Request dropped: kind %u states %zu bytes inflated, at most %u.",
                           m.kind, stated, cap));
            budget.drop_told = true;
            budget.drop_told_ms = now;
        }
        return RMPrepared::kDrop;
    }
    if (stated > budget.left) return RMPrepared::kWait;
    budget.left -= stated;
    budget.used += stated;
    return reader.Inflate(m, cap) ? RMPrepared::kReady : RMPrepared::kDrop;
}

void LogConfigurationSent(const std::string& address, int port, size_t length) {
    Log(kLogInfo, kSource,
        FormatText("Send configuration.Client=%s:%d Trans:%d DataLen=%d", address.c_str(), port, 0,
                   static_cast<int>(length)));
}

CRMClient::CRMClient(const RMSessionContext& context, int32_t number, std::string key)
    : context_(context),
      number_(number),
      key_(std::move(key)),
      link_(std::make_shared<CRMLink>(*context.io)),
      reader_(kRMInflateWhenHandled),
      page_(kPageInitial, kPageGrowStep, CFSArchive::StringLength::k32) {
    StartPage();
}

CRMClient::~CRMClient() {
    DropRegistrations();
    link_->Stop();
}

void CRMClient::Stop() {
    link_->Stop();
}

void CRMClient::TakeOver(platform::UniqueFd socket, const std::string& address, int port,
                         CRMFrameReader reader, RMMessageQueue queued) {
    address_ = address;
    port_ = port;
    busy_ = 0;
    link_->HandOver(std::move(socket), address, port);
    reader_ = std::move(reader);
    reader_.set_max_frame_length(kRMMaxFrameLength);  // a check-in's frames are smaller
    for (RMMessage& m : queued) queue_.push_back(std::move(m));
    last_frame_sec_ = CSysClock::UptimeSec();
}

void CRMClient::Step() {
    // A frame whose checksum is part done goes on at every tick, within the tick's budget. New
    // bytes wait in the link meanwhile (it stops reading when it holds enough), so a sender of
    // long candidates is held back rather than its bytes thrown away unchecked. A connection
    // that is gone leaves nothing to check.
    if (reader_.checking() && !link_->connected()) reader_.Reset();
    bool feed = reader_.checking();
    if (feed) {
        received_.clear();
    } else if (link_->TakeReceived(received_)) {
        feed = true;
        bytes_received_ += received_.size();
        if (reader_.buffered() > kRMReaderResetAbove) reader_.Reset();
    }
    if (feed) {
        if (reader_.Feed(received_.data(), received_.size(), queue_,
                         &context_.inflate->checksum_left) > 0)
            last_frame_sec_ = CSysClock::UptimeSec();
        if (received_.capacity() > kKeepReceivedCapacity) std::vector<uint8_t>().swap(received_);
        if (reader_.failed()) {
            Drop("bad frames in a row");
            return;
        }
    }
    while (!queue_.empty()) {
        const RMPrepared ready =
            PrepareMessage(reader_, queue_.front(), context_.db->TagCount(), *context_.inflate);
        if (ready == RMPrepared::kWait) break;
        const RMMessage message = std::move(queue_.front());
        queue_.pop_front();
        if (ready == RMPrepared::kReady) Handle(message);
    }
    if (page_records_ > 0) SendPage();
}

void CRMClient::Handle(const RMMessage& m) {
    if (context_.metrics != nullptr)
        context_.metrics->requests.fetch_add(1, std::memory_order_relaxed);
    switch (m.kind) {
        case kRMKeepAlive: {
            CFSArchive frame = BeginFrame(kRMKeepAliveAnswer);
            SendRaw(frame);
            break;
        }
        case kRMTimeAdjust:
            break;
        case kRMConfiguration: {
            CFSArchive frame = ConfigurationFrame(*context_.db);
            LogConfigurationSent(address_, port_, frame.Size());
            SendRaw(frame);
            break;
        }
        case kRMRegister:
            Register(m);
            break;
        case kRMSnapshot:
            // Repeated requests while the last answer still waits are answered by it: a client
            // that asks without reading costs one snapshot, not one per request.
            if (link_->frames_gone() < snapshot_ticket_) break;
            Snapshot();
            snapshot_ticket_ = link_->frames_queued();
            Log(kLogInfo, kSource, FormatText("Push RTCall. Page:%u", page_number_));
            break;
        case kRMWrite:
            Write(m);
            break;
        default:
            break;  // unknown kinds are ignored in a session
    }
}

void CRMClient::DropRegistrations() {
    for (RMRegistration& entry : registrations_) DetachSubscription(entry);
    registrations_.clear();
}

void CRMClient::Register(const RMMessage& m) {
    RMRegisterRequest request;
    CFSArchive in = PayloadReader(m.payload);
    if (DecodeRegisterRequest(in, request) != DecodeStatus::kOk) {
        // Decoded before anything is dropped: a damaged request leaves the registrations as
        // they were.
        CountError();
        Log(kLogError, kSource,
            FormatText("Register request refused: malformed. Len=%zu Addr=%s:%d", m.payload.size(),
                       address_.c_str(), port_));
        return;
    }
    DropRegistrations();
    // A name registered twice is kept once, and a session holds at most the gateway's tags plus
    // a few names it does not know: the work of every later change and snapshot follows.
    const size_t bound = context_.db->TagCount() + kRMMaxUnknownRegistrations;
    std::vector<RMRegisterEntry*> kept;
    kept.reserve(std::min(request.entries.size(), bound));
    {
        std::unordered_set<std::string_view> names;
        names.reserve(kept.capacity());
        for (RMRegisterEntry& e : request.entries) {
            if (kept.size() >= bound) break;
            if (names.insert(e.name).second) kept.push_back(&e);
        }
    }
    if (kept.size() < request.entries.size()) {
        Log(kLogError, kSource,
            FormatText("Register request: %zu of %zu entries dropped (repeated names or more "
                       "than %zu). Addr=%s:%d",
                       request.entries.size() - kept.size(), request.entries.size(), bound,
                       address_.c_str(), port_));
    }
    const size_t count = kept.size();
    std::vector<RMRegistration> table(count);
    std::string utf8;
    for (size_t i = 0; i < count; ++i) {
        RMRegisterEntry& e = *kept[i];
        RMRegistration& r = table[i];
        r.session = this;
        r.server_handle = static_cast<int32_t>(i);
        r.name = std::move(e.name);
        r.client_handle = e.client_handle;
        r.client_ref = e.client_ref;
        r.wanted_kind = e.wanted_kind;
        if (!KnownWantedKind(r.wanted_kind)) {
            // Told once here rather than at every change of the tag.
            Log(kLogError, kSource,
                FormatText("Missing regist tag:%s vt:%d", FromGbk(r.name).c_str(), r.wanted_kind));
        }
    }
    registrations_ = std::move(table);
    // Linked only now that the table has its final place in memory.
    for (RMRegistration& r : registrations_) {
        utf8.clear();
        GbkToUtf8(r.name, utf8);
        if (CDbTag* tag = context_.db->FindTag(utf8)) AttachSubscription(*tag, r);
    }
    registered_ = true;

    CFSArchive frame = BeginFrame(kRMRegister, 0, 0, kRMHeaderSize + 16 + count * 8);
    BeginRegisterAnswer(context_.db->dbver, static_cast<int32_t>(count), frame);
    for (const RMRegistration& r : registrations_)
        AppendRegisterHandle({r.client_handle, r.server_handle}, frame);
    SendRaw(frame);
    Log(kLogInfo, kSource, "响应注册.");
}

void CRMClient::Snapshot() {
    CFSArchive frame =
        BeginFrame(kRMSnapshot, 0, 0, kRMHeaderSize + 8 + registrations_.size() * 24);
    BeginSnapshot(context_.db->dbver, static_cast<int32_t>(registrations_.size()), frame);
    for (const RMRegistration& r : registrations_) {
        const CDbTag* tag = r.tag;
        bool valid = tag != nullptr && !tag->item_id.empty();
        if (valid && tag->owner && (tag->owner->group_flags & kGroupGoodOnly) &&
            tag->value.quality != kQualityGood)
            valid = false;
        AppendSnapshotEntry(r.client_handle, r.wanted_kind, valid ? &tag->value : nullptr, frame);
    }
    SendRaw(frame);
}

void CRMClient::Write(const RMMessage& m) {
    RMWriteRecord record;
    CFSArchive in = PayloadReader(m.payload);
    if (DecodeRMWriteRecord(in, record) != DecodeStatus::kOk) {
        Log(kLogInfo, kSource, "IoWriter bad request");
        CountError();
        return;
    }
    if (record.routers.empty()) {
        Log(kLogInfo, kSource, "IoWriter bad router");
        CountError();
        return;
    }
    const int64_t handle = record.routers.front().target;
    if (handle < 0 || static_cast<uint64_t>(handle) >= registrations_.size()) {
        Log(kLogInfo, kSource, "IoWriter bad tag handle");
        return;
    }
    RMRegistration& entry = registrations_[static_cast<size_t>(handle)];
    if (entry.tag == nullptr) {
        Log(kLogInfo, kSource,
            FormatText("IoWrite failed. invalid item:%s", FromGbk(entry.name).c_str()));
        return;
    }
    WriteAsk ask{{"RM", FormatText("%s:%d", address_.c_str(), port_), key_},
                 entry.tag->value,
                 context_.access};
    context_.writes->Issue(number_, *entry.tag, std::move(record), std::move(ask));
}

void CRMClient::SendWriteAnswer(const RMWriteRecord& record) {
    CFSArchive frame = BeginFrame(kRMWrite);
    EncodeRMWriteRecord(record, frame);
    SendRaw(frame);
}

void CRMClient::OnTagChanged(CDbTag& tag, TagSubscription& subscription) {
    auto& entry = static_cast<RMRegistration&>(subscription);
    if (page_.Size() > kMaxPageBytes) {
        Log(kLogError, kSource,
            FormatText("Send buff too big. Lost:%dKB", static_cast<int>(page_.Size() / 1024)));
        StartPage();
    }
    // An entry with a kind no record has was reported when it was registered.
    if (AppendValueRecord(entry.client_handle, entry.wanted_kind, tag.value, page_))
        ++page_records_;
}

void CRMClient::StartPage() {
    page_number_ = page_number_ >= kLastPageNumber ? 1 : page_number_ + 1;
    page_ = BeginFrame(kRMDataPage, 0, page_number_, kPageInitial);
    BeginDataPage(context_.db->dbver, page_);
    page_records_ = 0;
}

void CRMClient::SendPage() {
    std::vector<uint8_t> bytes = page_.TakeBytes();
    // The version of the moment it leaves: an apply since the page began shows at once.
    StoreLE<uint32_t>(bytes.data() + kPageDbverAt, static_cast<uint32_t>(context_.db->dbver));
    StoreLE<uint32_t>(bytes.data() + kPageCountAt, static_cast<uint32_t>(page_records_));
    const uint16_t sent = page_number_;
    RMOutFrame frame;
    frame.raw = std::move(bytes);
    Send(std::move(frame));
    Log(kLogInfo, kSource, FormatText("Push Data Page:%u", sent));
    StartPage();
}

void CRMClient::SendRaw(CFSArchive& frame) {
    RMOutFrame out;
    out.raw = frame.TakeBytes();
    Send(std::move(out));
}

void CRMClient::QueueShared(const std::shared_ptr<const std::vector<uint8_t>>& frame) {
    RMOutFrame out;
    out.shared = frame;
    Send(std::move(out));
}

void CRMClient::Drop(const char* why) {
    Log(kLogInfo, kSource,
        FormatText("Client disconnect: %s. Addr=%s:%d", why, address_.c_str(), port_));
    link_->Close();
    reader_ = CRMFrameReader(kRMInflateWhenHandled);
    queue_.clear();
    std::vector<uint8_t>().swap(received_);
}

void CRMClient::CountError() {
    if (context_.metrics != nullptr)
        context_.metrics->errors.fetch_add(1, std::memory_order_relaxed);
}

void CRMClient::Send(RMOutFrame frame) {
    size_t waiting = 0;
    const int result = link_->QueueFrame(std::move(frame), waiting);
    if (result >= 0) {
        busy_ = 0;
        return;
    }
    // A busy link still queued the frame; a refusing one lost it.
    if ((result == kRMFrameDropped || result == kRMFrameOverflow) && context_.metrics != nullptr)
        context_.metrics->dropped.fetch_add(1, std::memory_order_relaxed);
    if (result == kRMFrameOverflow) {
        // Far behind: a client that does not read is let go rather than queued for.
        busy_ = 0;
        Drop(FormatText("%zu bytes wait to be sent", link_->waiting_bytes()).c_str());
        return;
    }
    if (++busy_ <= kMaxBusy) {
        Log(kLogError, kSource,
            FormatText("Client cancel sending. WaitCache=%d Busy:%d Addr=%s:%d",
                       static_cast<int>(waiting), busy_, address_.c_str(), port_));
        return;
    }
    busy_ = 0;
    link_->Close();
    Log(kLogError, kSource,
        FormatText("Client disconnect. WaitCache=%d Addr=%s:%d", static_cast<int>(waiting),
                   address_.c_str(), port_));
}

}  // namespace kestrel
