/*
 * Runs the HTTP channel. Bind builds one HttpDevice per device name, compared case-insensitively,
 * with a CTxTag for each database tag, and points each tag's http field back at its CTxTag. Start
 * spawns one thread that runs a pass about every 10 ms: it drains the change pool filled from the
 * main thread, updates each tag's last value and the recent-event list, gathers push batches for
 * the push client, and serves requests while listening. Requests pass Authorise and then the route
 * switch in OnRequest. Stop signals the thread, joins it, stops the push client and drops the
 * bindings.
 */
#include "kestrel/channels/http/ht_channel.h"

#include <microhttpd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "common/format.h"
#include "kestrel/channels/http/ht_json.h"
#include "kestrel/channels/http/http_post.h"
#include "kestrel/core/log.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

constexpr const char* kLogSource = "Http";

// A tag with no group, or a group with no owner, gets the shared empty name, so all such tags end
// up in one device keyed by the lowered empty name in Bind.
const std::string& DeviceNameOf(const CDbTag& tag) {
    static const std::string kNone;
    const CDbGroup* group = tag.group();
    if (group == nullptr || group->owner == nullptr) return kNone;
    return group->owner->name;
}

}  // namespace

// Both the stored keys and the query go through AsciiLower, so "Temp" and "TEMP" find the same
// tag. When two names differ only in case, emplace in Bind keeps the first one bound.
CTxTag* HttpDevice::FindTag(const std::string& tag_name) const {
    const auto it = by_lower_name.find(AsciiLower(tag_name));
    return it == by_lower_name.end() ? nullptr : it->second;
}

CHTChannel::CHTChannel()
    : IChannel(kChannelHttp), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void CHTChannel::OnWriteResponse() {
    if (!wake_fd_.Valid()) return;
    // Adding 1 to the eventfd counter makes it readable. The server's wait in Run watches this fd,
    // so it can end before its 10 ms are up.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.Get(), &one, sizeof one);
}

CHTChannel::~CHTChannel() {
    // Stop runs first so the thread is joined before its devices are freed. Stop does nothing
    // unless the channel was started, so ClearBindings still unhooks tags that were bound but
    // never started.
    Stop();
    ClearBindings();
}

// Base settings come first, then the four HTTP fields, which LoadSettings reads back in the same
// way.
void CHTChannel::SaveSettings(ChannelSettings& settings) const {
    IChannel::SaveSettings(settings);
    settings.listen_address = listen_address;
    settings.port = port;
    settings.url = url;
    settings.http = security;
}

void CHTChannel::LoadSettings(const ChannelSettings& settings) {
    IChannel::LoadSettings(settings);
    listen_address = settings.listen_address;
    port = settings.port;
    url = settings.url;
    security = settings.http;
}

void CHTChannel::ShowMonitor() {
    monitor_.Show();
}
void CHTChannel::HideMonitor() {
    monitor_.Hide();
}

void CHTChannel::ClearBindings() {
    for (const auto& device : devices_) {
        for (const auto& tx : device->tags) {
            // A tag's http pointer is reset only while it still points at this channel's CTxTag,
            // so a tag bound to another CTxTag keeps that link.
            if (tx->tag != nullptr && tx->tag->http == tx.get()) tx->tag->http = nullptr;
        }
    }
    devices_by_lower_name_.clear();
    devices_.clear();
}

void CHTChannel::Bind(CDb& db) {
    // Rebinding starts from scratch: the old devices go and their tags are unhooked.
    ClearBindings();
    for (size_t i = 0; i < db.TagCount(); ++i) {
        CDbTag* tag = db.TagAt(static_cast<int32_t>(i));
        if (tag == nullptr) continue;
        const std::string& device_name = DeviceNameOf(*tag);
        // This is a reference into the map. A new key inserts a null entry, which is then filled
        // with a fresh device, so the first spelling met becomes the device's name.
        HttpDevice*& device = devices_by_lower_name_[AsciiLower(device_name)];
        if (device == nullptr) {
            devices_.push_back(std::make_unique<HttpDevice>());
            device = devices_.back().get();
            device->name = device_name;
        }
        // Each CTxTag carries this channel's change pool and its device. Its value changes can
        // then be queued here and counted per device in TakeChanges.
        auto tx = std::make_unique<CTxTag>();
        tx->channel_kind = kTxChannelHttp;
        tx->change_pool = &change_pool_;
        tx->owner_record = device;
        tx->tag = tag;
        tx->name = tag->name;
        tx->item_id = tag->item_id;
        device->by_lower_name.emplace(AsciiLower(tx->name), tx.get());
        tag->http = tx.get();
        device->tags.push_back(std::move(tx));
    }
}

void CHTChannel::Start(const ChannelContext& context) {
    if (state_ != State::kConfigured) return;  // a channel is started at most once
    event_store_ = context.events;
    state_ = State::kStarted;
    server_run_ = (pflg & kHttpServerMode) != 0;
    push_run_ = (pflg & kHttpPushMode) != 0 && url.size() >= kMinUrlLength;
    token_check_.Configure(security.tokens);
    if (push_run_) {
        post_ = std::make_unique<CHttpPost>(url, ready_, monitor_);
        post_->Start();
    }
    // At this point state_ is already kStarted, so OnEventBatch queues event lists from the moment
    // of subscribing.
    if (event_store_ != nullptr) event_store_->Subscribe(this);
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { ThreadMain(); });
}

void CHTChannel::Stop() {
    // Only a started channel stops. A call made before Start, or a second call, returns at once.
    if (state_ != State::kStarted) return;
    state_ = State::kStopped;
    if (event_store_ != nullptr) event_store_->Unsubscribe(this);
    // This release store pairs with the acquire load in ThreadMain's loop, which sees the request
    // on its next check.
    stop_.store(true, std::memory_order_release);
    if (post_) post_->RequestStop();
    // The wait is at most 60 checks of 50 ms, about 3 s, for the thread to clear running_.
    for (int i = 0; i < kStopChecks && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopCheckMs));
    // Joined even after the bounded wait: the thread uses the device map freed below. A pass
    // never blocks for long, so this returns promptly in practice.
    if (thread_.joinable()) thread_.join();
    if (post_) {
        // The push client is stopped only after the channel thread, which fills its ready queue,
        // has finished.
        post_->StopAndWait();
        post_.reset();
    }
    monitor_.Add(kTrafficLink, "服务停止成功.");
    monitor_.Hide();
    // A push batch still being gathered is dropped, not sent.
    current_.reset();
    ClearBindings();
}

void CHTChannel::OnEventBatch(const EventBatch& batch) {
    // Called on the main thread. A batch arriving while the channel is not started, or an empty
    // batch handle, is ignored. Otherwise it only enters the change pool, and TakeChanges unpacks
    // it on the channel thread.
    if (state_ != State::kStarted || !batch) return;
    PoolItem item;
    item.kind = kPoolEvents;
    item.events = batch;
    change_pool_.Push(std::move(item));
}

// ---- channel thread ----

void CHTChannel::ThreadMain() {
    // The server is built on the channel thread and destroyed at the end of ThreadMain. A failed
    // first bind is retried from Poll.
    if (server_run_) {
        server_ = std::make_unique<CHTServer>(static_cast<CHTServer::IHandler&>(*this));
        server_->Admit(AdmittedPeers(access, name), ServerLogName("HTTP server", name));
        server_->SetMetrics(metrics());
        listen_report_ =
            std::make_unique<CListenReport>(kLogSource, ServerLogName("HTTP server", name));
        TryListen();
    }
    while (!stop_.load(std::memory_order_acquire)) {
        Poll();
        // A listening server already waited up to 10 ms for network activity in this pass.
        if (!listening()) std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs));
    }
    // Pending "/set" requests are abandoned and the server destroyed before running_ goes false
    // with release order. A reader that sees it false with acquire also sees these steps done.
    AbandonPendingSets();
    server_.reset();
    listening_ = false;
    listening_port_ = 0;
    running_.store(false, std::memory_order_release);
    monitor_.Add(kTrafficLink, "服务已停止!");
}

void CHTChannel::TryListen() {
    // The retry clock restarts at every attempt, whether it succeeds or fails, so the next try
    // comes 30 s after the last one.
    last_listen_sec_ = CSysClock::UptimeSec();
    const std::string address = listen_address.empty() ? "0.0.0.0" : listen_address;
    // With TLS files set, the server never falls back to plain HTTP: it waits for usable files.
    HtTlsFiles tls;
    if (security.tls()) {
        std::string problem;
        if (LoadTlsFiles(security.cert_file, security.key_file, tls, problem) != 0) {
            ReportTlsProblem(problem);
            monitor_.Add(kTrafficLink, "Http服务启动 失败!. Bind=%s:%d", address.c_str(), port);
            return;
        }
    }
    TcpListenOutcome outcome;
    const int result = server_->Listen(address, port, &outcome, security.tls() ? &tls : nullptr);
    // A result of -3 is reported as a library built without TLS. Every nonzero result counts as a
    // failed start.
    if (result == -3) ReportTlsProblem("this libmicrohttpd was built without TLS");
    listen_report_->Note(outcome, address, port);
    if (result == 0) {
        // The real port is read back from the server, which is what matters when port is 0.
        listening_port_ = server_->port();
        listening_ = true;
        monitor_.Add(kTrafficLink, "Http服务启动 成功!. Bind=%s:%d", address.c_str(), port);
    } else {
        monitor_.Add(kTrafficLink, "Http服务启动 失败!. Bind=%s:%d", address.c_str(), port);
    }
}

void CHTChannel::Poll() {
    // Changes are taken before the server runs, so requests served in this pass see them.
    ProcessChangePool();
    if (server_) {
        if (listening()) {
            server_->Run(kPassMs, wake_fd_.Get());
        } else if (CSysClock::UptimeSec() - last_listen_sec_ >= kListenRetrySec) {
            TryListen();
        }
    }
    // Every pass, not only while a "/set" waits: the responses of asynchronous writes would
    // otherwise pile up without bound.
    DrainWriteResponses();
    AnswerFinishedSets();
    ReportServerDefences();
}

// Once per distinct problem: the retries every 30 s do not repeat it.
void CHTChannel::ReportTlsProblem(const std::string& problem) {
    if (problem == tls_problem_) return;
    tls_problem_ = problem;
    const std::string text =
        FormatText("%s: TLS cannot be set up, the server stays closed: %s.",
                   ServerLogName("HTTP server", name).c_str(), problem.c_str());
    Log(kLogError, kLogSource, text);
    monitor_.AddText(kTrafficLink, text);
}

// A hostile peer makes these counters run fast; one line a minute says so without flooding.
void CHTChannel::ReportServerDefences() {
    if (!server_) return;
    const uint64_t overdue = server_->overdue_closed();
    const uint64_t refused = server_->budget_refused();
    // Nothing new since the last line means no line. The first report goes out at once because
    // defences_reported_ starts false; later ones come at most every 60 s. Each report gives the
    // change since the previous one: for example, an overdue count of 12 after 5 were seen reports
    // 7.
    if (overdue == overdue_seen_ && refused == refused_seen_) return;
    const uint64_t now = CSysClock::UptimeSec();
    if (defences_reported_ && now - last_defence_report_sec_ < kDefenceReportSec) return;
    const std::string text = FormatText(
        "HTTP server: %llu connections closed for not completing a request within %llu ms, "
        "%llu requests refused while body memory was spent.",
        static_cast<unsigned long long>(overdue - overdue_seen_),
        static_cast<unsigned long long>(HtServerLimits::kRequestDeadlineMs),
        static_cast<unsigned long long>(refused - refused_seen_));
    overdue_seen_ = overdue;
    refused_seen_ = refused;
    last_defence_report_sec_ = now;
    defences_reported_ = true;
    Log(kLogInfo, kLogSource, text);
    monitor_.AddText(kTrafficRx, text);
}

void CHTChannel::ReportPoolLosses() {
    ::kestrel::ReportPoolLosses(change_pool_, pool_dropped_seen_, kLogSource, monitor_, metrics(),
                                "values and event lists");
}

void CHTChannel::ProcessChangePool() {
    ReportPoolLosses();
    if (change_pool_.HasItems()) TakeChanges();
    // Checked on every pass, not only when changes came: a batch held back while the push
    // client was busy would otherwise wait for the next value change.
    if (push_run_ && current_ && ready_.Size() == 0) PutReady(std::move(current_));
}

void CHTChannel::TakeChanges() {
    change_pool_.MoveAll(work_);
    // Items are taken by index from work_. A value item with no owning CTxTag is skipped.
    for (size_t i = 0; i < work_.Count(); ++i) {
        PoolItem item = work_.Take(i);
        if (item.kind == kPoolValue) {
            CTxTag* tx = item.value.owner;
            if (tx == nullptr) continue;
            tx->last = item.value;
            // The device's change counter is what invalidates its cached "/data" answer in
            // OnRequest.
            if (auto* device = tx->owner_record) ++device->changes;
            if (push_run_) AppendPushValue(std::move(item.value));
        } else if (item.kind == kPoolEvents && item.events) {
            for (const COPCEventRecord& record : *item.events) {
                EventRef ref{item.events, &record};
                if (push_run_) AppendPushEvent(ref);
                // Each EventRef holds the batch handle next to a pointer to one record in it. Only
                // the newest 1000 are kept, and the oldest is dropped first.
                events_.push_back(std::move(ref));
                if (events_.size() > kMaxEvents) events_.pop_front();
            }
        }
    }
}

void CHTChannel::AppendPushValue(TagValue&& value) {
    if (!current_) current_ = std::make_unique<PushBatch>();
    current_->values.push_back(std::move(value));
    // A batch is handed over once it holds PushBatch::kMaxValues values. A smaller batch waits
    // until ProcessChangePool finds the ready queue empty.
    if (current_->values.size() >= PushBatch::kMaxValues) PutReady(std::move(current_));
}

void CHTChannel::AppendPushEvent(const EventRef& event) {
    if (!current_) current_ = std::make_unique<PushBatch>();
    current_->events.push_back(event);
    if (current_->events.size() >= PushBatch::kMaxEvents) PutReady(std::move(current_));
}

void CHTChannel::PutReady(std::unique_ptr<PushBatch> batch) {
    // Put reports what it dropped to make room. Any dropped values and events are added to the
    // dropped metric and logged as one line.
    const PushDrop drop = ready_.Put(std::move(batch));
    if (drop.batches == 0) return;
    if (ChannelMetrics* m = metrics())
        m->dropped.fetch_add(drop.values + drop.events, std::memory_order_relaxed);
    const std::string text =
        FormatText("Push queue full: %zu oldest batches dropped (%zu values, %zu events).",
                   drop.batches, drop.values, drop.events);
    Log(kLogInfo, kLogSource, text);
    monitor_.AddText(kTrafficRx, text);
}

// ---- requests ----

HttpDevice* CHTChannel::FindDevice(const std::string& name) const {
    const auto it = devices_by_lower_name_.find(AsciiLower(name));
    return it == devices_by_lower_name_.end() ? nullptr : it->second;
}

std::optional<HtAnswer> CHTChannel::Authorise(HtExchange& exchange, HtRoute route) {
    // By token kind: open lets every route through with no identity. A missing or invalid token
    // gets 401 with the bearer content kind, and a refused "/set" is audited. A read token may
    // read, but a "/set" gets 403. A write token passes. Only read and write tokens set
    // exchange.identity.
    HtIdentity who = token_check_.Check(exchange.Header(MHD_HTTP_HEADER_AUTHORIZATION),
                                        exchange.PeerAddress(), CSysClock::UptimeMs());
    switch (who.auth) {
        case HtAuth::kOpen:
            return std::nullopt;
        case HtAuth::kMissing:
        case HtAuth::kInvalid: {
            if (route == HtRoute::kSet) AuditRefusedSet(exchange, {});
            HtAnswer refusal = ErrorReply(401, "Unauthorized");
            refusal.content = HtContent::kBearerJson;
            return refusal;
        }
        case HtAuth::kRead:
            if (route == HtRoute::kSet) {
                AuditRefusedSet(exchange, who.name);
                return ErrorReply(403);
            }
            break;
        case HtAuth::kWrite:
            break;
    }
    exchange.identity = std::move(who.name);
    return std::nullopt;
}

bool CHTChannel::OnRequest(HtExchange& exchange, HtAnswer& answer) {
    const HtRoute route = RouteOf(exchange.path);
    if (auto refusal = Authorise(exchange, route)) {
        answer = std::move(*refusal);
        return true;
    }
    switch (route) {
        case HtRoute::kData: {
            std::string name;
            if (auto error = ReadDeviceParam(exchange.Query("device"), name)) {
                answer = std::move(*error);
                return true;
            }
            HttpDevice* device = FindDevice(name);
            if (device == nullptr) {
                answer = ErrorReply(400, "device was not found!");
                return true;
            }
            // The JSON is rebuilt only if it was never built or the device changed since. For
            // example, changes 5 and answer_changes 5 reuse the cached text.
            if (device->answer.empty() || device->answer_changes != device->changes) {
                device->answer = DeviceAnswer(*device);
                device->answer_changes = device->changes;
            }
            answer = HtAnswer{200, HtContent::kChannelJson, device->answer};
            return true;
        }
        case HtRoute::kEvent:
            answer = HtAnswer{200, HtContent::kChannelJson, EventAnswer(events_)};
            // The answer is built before clearing, so a clearing request still returns the events
            // it removes.
            if (ClearRequested(exchange.Query("clear"))) events_.clear();
            return true;
        case HtRoute::kSet:
            return HandleSet(exchange, answer);
        case HtRoute::kMetrics:
            answer = MetricsReply();
            return true;
        case HtRoute::kForbidden:
            break;
    }
    // The forbidden route, like any route that leaves the switch, gets 403.
    answer = ErrorReply(403);
    return true;
}

}  // namespace kestrel
