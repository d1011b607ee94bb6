/*
 * Runs the remote-monitor server. New TCP connections are check-ins that must log in within a
 * deadline. A logged-in client that is not a configuration client is promoted into a session keyed
 * by its session key, which takes over the socket and any queued messages. Configuration clients
 * stay as check-ins and are served one message at a time. Each Tick steps the server, expires
 * check-ins and serves them between two session steps, enforces a shared buffer budget, publishes
 * gauges and delivers write answers. Sessions share `context_`, which points into this object, so
 * they must be gone before it is destroyed.
 */
#include "kestrel/remote_monitor/rm_client_mgr.h"

#include <errno.h>
#include <malloc.h>

#include <algorithm>
#include <map>

#include "common/format.h"
#include "common/platform/secret_store.h"
#include "kestrel/core/log.h"
#include "kestrel/core/output_model.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/remote_monitor/rm_frame.h"
#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

constexpr const char* kSource = "RMClient";
constexpr const char* kCheckinSource = "RMCheckin";
constexpr const char* kWindowSource = "客户端";
// Used only as the Ret value in the send-failure log line.
constexpr int32_t kSendFailed = -1004;
// Sentinel index meaning no session can be reclaimed.
constexpr size_t kNone = static_cast<size_t>(-1);

CRMCheckin& AsCheckin(CTcpConnection& c) {
    // This is valid because NewConnection creates every connection as a CRMCheckin.
    return static_cast<CRMCheckin&>(c);
}

}  // namespace

CRMClientMgr::CRMClientMgr(CDb& db, IMainLoop& loop, RMServerOptions options,
                           COutputWnd* message_window)
    : db_(db), loop_(loop), options_(options), message_window_(message_window) {
    // The context holds pointers to members, so every session built from it depends on this
    // manager staying alive.
    context_.db = &db_;
    context_.writes = &writes_;
    context_.io = &io_;
    context_.inflate = &inflate_;
    context_.access = &options_.access;
    metrics_ = Metrics().Channel("RM", "remote_monitor", true);
    context_.metrics = metrics_.get();
    Metrics().BindRequester(static_cast<IWriteAnswerSink*>(&writes_), metrics_);
    // The key is set up before the server exists, so no log-in can be checked without it.
    SetAccess(options_.access, options_.key);
    OpenServer();
}

CRMClientMgr::~CRMClientMgr() {
    // Sessions are destroyed before the write sink is unbound from metrics.
    Shutdown();
    Metrics().UnbindRequester(static_cast<IWriteAnswerSink*>(&writes_));
}

void CRMClientMgr::OpenServer() {
    // The old listener and all of its check-ins go first. With no port and no any_port, no server
    // is left, and Tick then does nothing.
    server_.reset();
    if (shut_down_ || (options_.port <= 0 && !options_.any_port)) return;
    TcpServerOptions tcp;
    // Port 0 lets the system pick one; local_port() reports the port actually used.
    tcp.port = options_.any_port ? 0 : options_.port;
    tcp.max_connections = kMaxCheckins;
    tcp.idle_sec = kCheckinIdleSec;
    // Connections that never logged in count no activity, so they are the first to go.
    tcp.evict_idlest = true;
    tcp.log_name = "Remote monitor server";
    tcp.log_source = kSource;
    tcp.allow = AdmittedPeers(options_.access, "RM");
    // The first listen attempt is the next tick's.
    ITcpServerHost& host = *this;
    server_ = std::make_unique<CTcpServer>(host, loop_, tcp);
}

void CRMClientMgr::SetAccess(const ChannelAccess& access, const std::string& key) {
    options_.access = access;
    options_.key = key;
    // With an empty key, key_ stays empty and every offered key is accepted. A key that fails to
    // unprotect, or unprotects to nothing, sets key_unreadable_ and refuses all.
    key_.clear();
    key_unreadable_ = false;
    // A key that cannot be revealed (the machine key is gone) admits no one rather than everyone.
    if (!key.empty() &&
        (platform::UnprotectSecret(key, key_) != platform::kSecretOk || key_.empty())) {
        key_.clear();
        key_unreadable_ = true;
        Log(kLogError, kSource, "RMServo: the shared key cannot be read; no client can log in");
    }
}

bool CRMClientMgr::KeyAccepted(const std::string& offered) const {
    if (key_unreadable_) return false;
    if (key_.empty()) return true;
    // The loop covers all of key_ without stopping at the first difference. A shorter offer is
    // padded with zero bytes, and a length mismatch alone already fails, so key "abc" against
    // offer "ab" gives differ 1.
    unsigned char differ = offered.size() == key_.size() ? 0 : 1;
    for (size_t i = 0; i < key_.size(); ++i)
        differ |= static_cast<unsigned char>(key_[i] ^ (i < offered.size() ? offered[i] : 0));
    return differ == 0;
}

// Despite the name, this reopens the server on `port`, dropping every current check-in. A port of
// 0 or below leaves no server at all.
void CRMClientMgr::CloseListener(int port) {
    options_.port = port;
    options_.any_port = false;
    OpenServer();
}

void CRMClientMgr::Shutdown() {
    // Repeated calls do nothing, so the destructor may follow an explicit Shutdown.
    if (shut_down_) return;
    shut_down_ = true;
    server_.reset();
    sessions_.clear();  // each drops its registrations and stops its link
    io_.Stop();
}

// ---- tick ----

void CRMClientMgr::Tick() {
    // Without a server, nothing is stepped, including write answers.
    if (!server_) return;
    inflate_.Refill();
    server_->Step();  // listen (retried every 30 s), idle close, dropping closed check-ins
    // While the server is not listening, check-ins are neither expired nor served, and sessions
    // are not stepped.
    if (!server_->listening()) return;
    ExpireCheckins();
    StepSessions();
    const auto& connections = server_->connections();
    for (size_t i = 0; i < connections.size(); ++i) ServeCheckin(AsCheckin(*connections[i]));
    // Messages that came with a promoted check-in are answered in the same tick.
    StepSessions();
    KeepBuffers();
    PublishGauges();
    // Answers that a link gave without telling the main thread (a tag without an OPC item)
    // leave here instead of waiting for the next completed write.
    if (writes_.HasAnswers()) SendWriteResults();
}

void CRMClientMgr::PublishGauges() {
    int64_t clients = 0;
    int64_t waiting = 0;
    for (const auto& session : sessions_) {
        clients += session->connected() ? 1 : 0;
        waiting += static_cast<int64_t>(session->waiting_frames());
    }
    metrics_->clients.store(clients, std::memory_order_relaxed);
    metrics_->queued_items.store(waiting, std::memory_order_relaxed);
}

void CRMClientMgr::CountError() {
    metrics_->errors.fetch_add(1, std::memory_order_relaxed);
}

void CRMClientMgr::StepSessions() {
    for (auto& session : sessions_) session->Step();
}

void CRMClientMgr::ExpireCheckins() {
    const uint64_t now = CSysClock::UptimeSec();
    for (const auto& connection : server_->connections()) {
        CRMCheckin& c = AsCheckin(*connection);
        // The age is unsigned seconds since accept; only open, not-logged-in check-ins strictly
        // older than the deadline are closed.
        if (c.closed() || c.logged_in || now - c.accepted_sec <= kLoginDeadlineSec) continue;
        Log(kLogInfo, kSource,
            FormatText("Client disconnect: no login within %llu s. Addr=%s:%d",
                       static_cast<unsigned long long>(kLoginDeadlineSec), c.peer_address().c_str(),
                       c.peer_port()));
        Close(c);
    }
}

// Sums reader capacity of open check-ins and bytes held by sessions. When the total exceeds the
// budget, only the single largest holder goes in each tick. Ties keep the first seen, so check-ins
// win over sessions.
void CRMClientMgr::KeepBuffers() {
    size_t held = 0;
    size_t largest = 0;
    CRMCheckin* largest_checkin = nullptr;
    CRMClient* largest_session = nullptr;
    for (const auto& connection : server_->connections()) {
        CRMCheckin& c = AsCheckin(*connection);
        const size_t n = c.closed() ? 0 : c.reader.capacity();
        held += n;
        if (n > largest) largest = n, largest_checkin = &c, largest_session = nullptr;
    }
    for (auto& session : sessions_) {
        const size_t n = session->held_bytes();
        held += n;
        if (n > largest) largest = n, largest_checkin = nullptr, largest_session = session.get();
    }
    if (held > kBufferBudget) {
        if (largest_checkin != nullptr) {
            Log(kLogInfo, kSource,
                FormatText("Client disconnect: %zu bytes buffered. Addr=%s:%d", largest,
                           largest_checkin->peer_address().c_str(), largest_checkin->peer_port()));
            Close(*largest_checkin);
        } else if (largest_session != nullptr) {
            largest_session->Drop("the server's buffers are full");
        }
        // The count now reflects the freed holder for the trim check below.
        held -= largest;
    }
    // Freed blocks of a peak (large frames, inflated requests) would stay with the process.
    held_peak_ = std::max({held_peak_, held, inflate_.used});
    const uint64_t now_ms = CSysClock::UptimeMs();
    // A trim needs a peak above kTrimAbove, current use below half of that peak, and the interval
    // elapsed. A 40 MB peak with 15 MB now held qualifies. The peak is then reset to current use.
    if (held_peak_ > kTrimAbove && held < held_peak_ / 2 &&
        now_ms - last_trim_ms_ >= kTrimIntervalMs) {
        malloc_trim(0);
        last_trim_ms_ = now_ms;
        held_peak_ = held;
    }
}

void CRMClientMgr::LogRefusal(const CRMCheckin& c) {
    const uint64_t now = CSysClock::UptimeSec();
    // The first refusal is always logged. Later ones within kRefusalLogSec are only counted, and
    // the count is appended to the next logged line.
    if (refusal_logged_ && now - last_refusal_log_ < kRefusalLogSec) {
        ++refusals_unlogged_;
        return;
    }
    std::string text =
        FormatText("断开客户端. 超过64个限制. Addr=%s:%d", c.peer_address().c_str(), c.peer_port());
    if (refusals_unlogged_ > 0) text += FormatText(" (%zu more since)", refusals_unlogged_);
    Log(kLogInfo, kSource, text);
    refusal_logged_ = true;
    last_refusal_log_ = now;
    refusals_unlogged_ = 0;
}

// ---- check-ins ----

std::unique_ptr<CTcpConnection> CRMClientMgr::NewConnection() {
    // Every connection is made a CRMCheckin, which AsCheckin relies on.
    return std::make_unique<CRMCheckin>();
}

void CRMClientMgr::OnListen(TcpListenResult result) {
    // Failure texts show the configured port, not the port the server chose for any_port.
    const int port = options_.port;
    std::string text;
    switch (result) {
        case TcpListenResult::kListening:
            Log(kLogInfo, kSource, FormatText("Listen Socket start OK! Port:%d", local_port()));
            return;
        case TcpListenResult::kNoSocket:
            // No socket gives neither a log line nor a window notice.
            return;
        case TcpListenResult::kListenFailed:
            text = FormatText("Listen Socket start failed! Port=%d", port);
            break;
        default:
            text = FormatText("Listen Socket Bind failed! Port=%d", port);
            break;
    }
    // The log has the failure from the server, with its address and reason, once per reason
    // rather than at every retry.
    if (message_window_ != nullptr) message_window_->Notify(kWindowSource, text, false);
}

void CRMClientMgr::OnAcceptFailed(int) {
    Log(kLogError, kSource, "Client Accept Failed!");
}

// The server refused this connection because kMaxCheckins check-ins are already open.
void CRMClientMgr::OnRefused(const std::string& address, int port, int) {
    Log(kLogInfo, kSource,
        FormatText("Client refused: %zu connections wait to log in. Addr=%s:%d", kMaxCheckins,
                   address.c_str(), port));
}

void CRMClientMgr::OnAccepted(CTcpConnection& connection) {
    CRMCheckin& c = AsCheckin(connection);
    // Uids count up from 1 over the manager's life.
    c.uid = ++next_checkin_;
    c.accepted_sec = CSysClock::UptimeSec();
    Log(kLogInfo, kSource,
        FormatText("Client Accept! UID=%u Addr=%s:%d", c.uid, c.peer_address().c_str(),
                   c.peer_port()));
    // One address may hold only so many connections that have not logged in: its oldest makes
    // room, so a peer that opens many only ever pushes out its own.
    size_t same = 0;
    CRMCheckin* oldest = nullptr;
    for (const auto& other : server_->connections()) {
        CRMCheckin& o = AsCheckin(*other);
        // The new connection is itself counted, and the first match in the connections list is
        // taken as the oldest.
        if (o.closed() || o.logged_in || o.peer_address() != c.peer_address()) continue;
        ++same;
        if (oldest == nullptr) oldest = &o;  // accept order
    }
    // With a limit of 4, a fifth waiting connection from one address makes same 5, and that
    // address's oldest is closed; at most one closes per accept.
    if (same > kMaxCheckinsPerPeer && oldest != nullptr && oldest != &c) {
        Log(kLogInfo, kSource,
            FormatText("Client disconnect: %zu connections of one address wait to log in. "
                       "Addr=%s:%d",
                       same, oldest->peer_address().c_str(), oldest->peer_port()));
        Close(*oldest);
    }
}

// The server itself closes the connection; this only logs it.
void CRMClientMgr::OnEvicted(CTcpConnection& connection) {
    Log(kLogInfo, kSource,
        FormatText("Client disconnect: %zu connections wait to log in, the oldest makes room. "
                   "Addr=%s:%d",
                   kMaxCheckins, connection.peer_address().c_str(), connection.peer_port()));
}

bool CRMClientMgr::OnReceived(CTcpConnection& connection, const uint8_t* data, size_t length) {
    CRMCheckin& c = AsCheckin(connection);
    // An oversized partial buffer is discarded before the new bytes are fed.
    if (c.reader.buffered() > kRMReaderResetAbove) c.reader.Reset();
    // Feed returns the number of complete frames it added to the queue.
    const bool complete = c.reader.Feed(data, length, c.queue) > 0;
    if (c.reader.failed()) {
        Log(kLogInfo, kSource,
            FormatText("Client disconnect: %u bad frames in a row. Addr=%s:%d", kRMMaxBadFrames,
                       c.peer_address().c_str(), c.peer_port()));
        Close(c);
        return false;
    }
    // Answered now, not at the next tick.
    ServeCheckin(c);
    if (!c.closed() && c.queue.size() > kMaxCheckinQueue) {
        Log(kLogInfo, kSource,
            FormatText("Client disconnect. %zu requests waiting. Addr=%s:%d", c.queue.size(),
                       c.peer_address().c_str(), c.peer_port()));
        Close(c);
    }
    // Only a complete frame of a logged-in configuration client keeps it from its idle close;
    // before the log-in nothing counts (the deadline runs from the accept).
    return complete && c.logged_in;
}

void CRMClientMgr::OnClosed(CTcpConnection& connection, TcpCloseReason reason) {
    Log(kLogInfo, kCheckinSource, FormatText("Close socket:%d", connection.handle()));
    // Only a peer-initiated close gets the disconnect line, always with ReadErr 0.
    if (reason == TcpCloseReason::kPeerClosed) {
        Log(kLogInfo, kSource,
            FormatText("Client disconnect. ReadErr=%d Addr=%s:%d", 0,
                       connection.peer_address().c_str(), connection.peer_port()));
    }
}

void CRMClientMgr::Close(CRMCheckin& c) {
    // A repeated close is ignored, so it is neither logged twice nor sent to the server again.
    if (c.closed()) return;
    server_->CloseConnection(c);
    Log(kLogInfo, kCheckinSource, FormatText("Close socket:%d", c.handle()));
}

void CRMClientMgr::ServeCheckin(CRMCheckin& c) {
    // A logged-in configuration client gets one message per turn; others until they log in.
    const bool one_only = c.logged_in;
    while (!c.closed() && !c.queue.empty()) {
        const RMPrepared ready =
            PrepareMessage(c.reader, c.queue.front(), db_.TagCount(), inflate_);
        // kWait leaves the message queued for a later call; kDrop discards it unhandled.
        if (ready == RMPrepared::kWait) break;
        const RMMessage message = std::move(c.queue.front());
        c.queue.pop_front();
        if (ready == RMPrepared::kDrop) continue;
        HandleCheckin(c, message);
        if (one_only || c.logged_in) break;
    }
    // Only non-configuration clients are promoted, so configuration clients remain check-ins.
    if (!c.closed() && c.logged_in && c.client_kind != kRMClientConfiguration) Promote(c);
}

bool CRMClientMgr::SendToCheckin(CRMCheckin& c, std::vector<uint8_t> frame) {
    FinishFrame(frame, deflater_);
    if (server_->Send(c, frame.data(), frame.size()) == TcpSendResult::kSent) return true;
    // A failed send clears the log-in, so the check-in is not promoted and the log-in deadline can
    // now close it.
    c.logged_in = false;
    Log(kLogError, kSource,
        FormatText("Client disconnect. Ret=%d Try=%d Err=%d Len=%d Addr=%s:%d", kSendFailed, 0,
                   errno, static_cast<int>(frame.size()), c.peer_address().c_str(), c.peer_port()));
    return false;
}

void CRMClientMgr::AnswerLogin(CRMCheckin& c, int32_t result) {
    CFSArchive frame = BeginFrame(kRMLogin, kRMSubLogin, 1);
    // The answer carries the database version with the result.
    EncodeLoginAnswer({result, db_.dbver}, frame);
    SendToCheckin(c, frame.TakeBytes());
    Log(kLogInfo, kSource, FormatText("RMServo:send longin responsed. result=%d", result));
}

void CRMClientMgr::HandleCheckin(CRMCheckin& c, const RMMessage& m) {
    // Every message is counted as a request, even a refused one.
    metrics_->requests.fetch_add(1, std::memory_order_relaxed);
    switch (m.kind) {
        case kRMKeepAliveAnswer:
            // A keep-alive is answered with a frame of the same kind, logged in or not.
            SendToCheckin(c, BeginFrame(kRMKeepAliveAnswer, 0, 1).TakeBytes());
            return;
        case kRMConfiguration: {
            // With a key the catalogue is for clients that logged in with it.
            if (KeyConfigured() && !c.logged_in) {
                // After more than kMaxPremature refused requests the check-in is closed; a served
                // catalogue resets the count.
                if (++c.premature > kMaxPremature) {
                    Close(c);
                    return;
                }
                AnswerLogin(c, kRMLoginNotFirst);
                return;
            }
            c.premature = 0;
            CFSArchive frame = ConfigurationFrame(db_);
            LogConfigurationSent(c.peer_address(), c.peer_port(), frame.Size());
            SendToCheckin(c, frame.TakeBytes());
            return;
        }
        case kRMLogin: {
            RMLoginRecord login;
            CFSArchive in = PayloadReader(m.payload);
            DecodeLogin(in, login);
            // A protocol mismatch is answered but leaves the connection open, and it does not add
            // to the premature count.
            if (login.protocol != kRMProtocolCode) {
                CountError();
                AnswerLogin(c, kRMLoginBadProtocol);
                return;
            }
            if (!KeyAccepted(login.reserved_text)) {
                Log(kLogWarning, kSource,
                    FormatText("RMServo: login refused, wrong or missing key. Addr=%s:%d",
                               c.peer_address().c_str(), c.peer_port()));
                CountError();
                AnswerLogin(c, kRMLoginKeyRefused);
                Close(c);
                return;
            }
            std::string key = SessionKeyOf(login);
            // Configuration clients never take a session place, so they pass regardless of
            // capacity.
            if (login.client_kind != kRMClientConfiguration && !CanAdmit(key)) {
                LogRefusal(c);
                Close(c);
                return;
            }
            c.client_kind = login.client_kind;
            c.key = std::move(key);
            c.logged_in = true;
            AnswerLogin(c, kRMLoginOk);
            return;
        }
        // Any other kind, whether or not the client is logged in, is refused as premature.
        default:
            if (++c.premature > kMaxPremature) {
                Close(c);
                return;
            }
            AnswerLogin(c, kRMLoginNotFirst);
            return;
    }
}

// ---- sessions ----

CRMClient* CRMClientMgr::FindSessionByKey(const std::string& key) {
    // A linear search that returns the first session with this key.
    for (auto& s : sessions_)
        if (s->key() == key) return s.get();
    return nullptr;
}

const CRMClient* CRMClientMgr::FindSession(const std::string& key) const {
    return const_cast<CRMClientMgr*>(this)->FindSessionByKey(key);
}

// A session whose client has gone without ever registering anything holds nothing worth
// keeping: it goes first, whenever its client left. Otherwise the one gone longest, if longer
// than kSessionReclaimSec.
size_t CRMClientMgr::ReclaimableSession() const {
    const uint64_t now = CSysClock::UptimeSec();
    size_t best = kNone;
    for (size_t i = 0; i < sessions_.size(); ++i) {
        const CRMClient& s = *sessions_[i];
        if (s.connected()) continue;
        const bool empty = !s.registered();
        if (!empty && now - s.gone_since() <= kSessionReclaimSec) continue;
        if (best == kNone) {
            best = i;
            continue;
        }
        const bool best_empty = !sessions_[best]->registered();
        if (empty != best_empty) {
            if (empty) best = i;
        } else if (s.gone_since() < sessions_[best]->gone_since()) {
            best = i;
        }
    }
    return best;
}

bool CRMClientMgr::CanAdmit(const std::string& key) const {
    // A returning key reuses its session, so it is admitted even when all places are taken.
    return FindSession(key) != nullptr || sessions_.size() < kMaxSessions ||
           ReclaimableSession() != kNone;
}

void CRMClientMgr::Promote(CRMCheckin& c) {
    // A known key resumes its existing session on the new socket.
    CRMClient* session = FindSessionByKey(c.key);
    if (session == nullptr) {
        if (sessions_.size() >= kMaxSessions) {
            const size_t old = ReclaimableSession();
            if (old == kNone) {
                // Admitted at login, but the last free place went meanwhile.
                LogRefusal(c);
                Close(c);
                return;
            }
            Log(kLogInfo, kSource,
                FormatText("Session %d reclaimed: its client has been gone %llu s.",
                           sessions_[old]->number(),
                           static_cast<unsigned long long>(CSysClock::UptimeSec() -
                                                           sessions_[old]->gone_since())));
            // Erasing shifts the later sessions; their numbers, not their positions, identify
            // them.
            sessions_.erase(sessions_.begin() + static_cast<long>(old));
        }
        // Session numbers come from a counter that is never reused.
        sessions_.push_back(std::make_unique<CRMClient>(context_, ++next_session_, c.key));
        session = sessions_.back().get();
    }
    // The socket now belongs to the session; the check-in goes at the next step, unclosed.
    session->TakeOver(server_->Release(c), c.peer_address(), c.peer_port(), std::move(c.reader),
                      std::move(c.queue));
    // Clearing leaves the moved-from queue in a known empty state.
    c.queue.clear();
}

// ---- writes and events ----

void CRMClientMgr::SendWriteResults() {
    writes_.TakeAnswers(
        [this](int32_t number, const RMWriteRecord& record) {
            for (auto& session : sessions_) {
                // An answer for a number with no session is taken and never sent.
                if (session->number() != number) continue;
                session->SendWriteAnswer(record);
                break;
            }
        },
        shut_down_);
}

void CRMClientMgr::OnEventBatch(const EventBatch& batch) {
    // Skipped for an empty batch, with no sessions, or after shutdown.
    if (!batch || sessions_.empty() || shut_down_) return;
    // Built and finished once; every session queues the same bytes.
    CFSArchive frame = BeginFrame(kRMEvents);
    EncodeEventBatch(*batch, frame);
    auto bytes = std::make_shared<std::vector<uint8_t>>(frame.TakeBytes());
    FinishFrame(*bytes, deflater_);
    std::shared_ptr<const std::vector<uint8_t>> shared = std::move(bytes);
    for (auto& session : sessions_) session->QueueShared(shared);
}

}  // namespace kestrel
