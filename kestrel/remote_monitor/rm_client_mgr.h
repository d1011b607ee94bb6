#pragma once
// CRMClientMgr: the remote monitor server. Its CTcpServer listens and holds the check-ins
// (connections that have not logged in yet, or configuration clients that never leave); a
// monitor client that logs in becomes a session keyed by its identity, whose socket the I/O
// thread serves from then on. Bookkeeping runs on the main thread: on the 50 ms tick, and at
// once when a check-in's socket is readable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/events/event_store.h"
#include "kestrel/net/tcp_server.h"
#include "kestrel/remote_monitor/rm_frame_reader.h"
#include "kestrel/remote_monitor/rm_link.h"
#include "kestrel/remote_monitor/rm_session.h"
#include "kestrel/remote_monitor/rm_writes.h"

namespace kestrel {

class CDb;
class COutputWnd;

// A connection until it logs in as a monitor client (or for good, as a configuration client).
struct CRMCheckin : CTcpConnection {
    uint32_t uid = 0;
    uint64_t accepted_sec = 0;  // the log-in deadline counts from here
    CRMFrameReader reader{kRMInflateWhenHandled, kRMMaxCheckinFrameLength};
    RMMessageQueue queue;
    int32_t client_kind = 0;
    std::string key;
    bool logged_in = false;
    int premature = 0;  // messages other than login, keep-alive and configuration before login
};

struct RMServerOptions {
    int port = 9210;  // 0 or less: the server is off
    // Tests: listen on a port the system chooses (see local_port) whatever `port` says.
    bool any_port = false;
    ChannelAccess access = {};  // read-only, write list, address allow-list
    // The shared key a login must carry in its reserved text, in its stored (protected) form;
    // empty: none, and logins are read as they always were.
    std::string key = {};
};

class CRMClientMgr : private ITcpServerHost, public IEventSubscriber {
  public:
    static constexpr size_t kMaxSessions = 64;
    // Connections waiting to log in; beyond this a newcomer takes the place of the oldest one
    // that has not logged in. Sessions have their own bound, so waiting connections never keep
    // a known client out.
    static constexpr size_t kMaxCheckins = 256;
    // A connection that has not logged in this long after its accept is closed, whatever it
    // sent meanwhile.
    static constexpr uint64_t kLoginDeadlineSec = 15;
    // Connections of one peer address that have not logged in; a newer one closes its oldest.
    static constexpr size_t kMaxCheckinsPerPeer = 32;
    // A configuration client is closed after more than this without a complete frame.
    static constexpr uint64_t kCheckinIdleSec = 59;
    // Bytes every reader of the server may hold together; beyond it the largest holder is
    // closed.
    static constexpr size_t kBufferBudget = 64 * 1024 * 1024;
    // After buffers or inflation used more than this, freed memory goes back to the system.
    static constexpr size_t kTrimAbove = 8 * 1024 * 1024;
    static constexpr uint64_t kTrimIntervalMs = 1000;
    // A refused log-in (session table full) is logged at most this often.
    static constexpr uint64_t kRefusalLogSec = 60;
    // Messages a check-in may have waiting: a configuration client is served one per turn, so
    // one that sends faster than that is closed rather than queued without end.
    static constexpr size_t kMaxCheckinQueue = 256;
    // Premature messages answered with -90; the next one closes the connection.
    static constexpr int kMaxPremature = 32;
    // With the session table full, a new client may take the place of a session whose
    // connection has been gone longer than this.
    static constexpr uint64_t kSessionReclaimSec = 600;

    // `db`, `loop` and `message_window` (may be null) outlive the server.
    CRMClientMgr(CDb& db, IMainLoop& loop, RMServerOptions options,
                 COutputWnd* message_window = nullptr);
    ~CRMClientMgr() override;
    CRMClientMgr(const CRMClientMgr&) = delete;
    CRMClientMgr& operator=(const CRMClientMgr&) = delete;

    // Main thread, every 50 ms.
    void Tick();
    // Main thread: the settings changed; the listener closes and the next tick listens on
    // `port` (0 or less: off). Waiting check-ins are closed; sessions are not touched.
    void CloseListener(int port);
    // Main thread: new access settings and key, for the next listener, logins and writes.
    void SetAccess(const ChannelAccess& access, const std::string& key);
    // Main thread: every session ends, every socket closes. Write answers still arriving from
    // links are kept (and freed) until the object goes.
    void Shutdown();

    // Main thread: sends every completed write to the session that asked, if it still exists.
    void SendWriteResults();
    // Main thread: one frame per batch, queued to every session.
    void OnEventBatch(const EventBatch& batch) override;

    bool listening() const { return server_ && server_->listening(); }
    int local_port() const { return server_ ? server_->local_port() : 0; }
    size_t session_count() const { return sessions_.size(); }
    size_t checkin_count() const { return server_ ? server_->open_count() : 0; }
    const CRMClient* FindSession(const std::string& key) const;

  private:
    // ITcpServerHost
    std::unique_ptr<CTcpConnection> NewConnection() override;
    void OnListen(TcpListenResult result) override;
    void OnAcceptFailed(int error) override;
    void OnRefused(const std::string& address, int port, int handle) override;
    void OnAccepted(CTcpConnection& connection) override;
    bool OnReceived(CTcpConnection& connection, const uint8_t* data, size_t length) override;
    void OnClosed(CTcpConnection& connection, TcpCloseReason reason) override;
    void OnDropped(CTcpConnection&) override {}
    void OnEvicted(CTcpConnection& connection) override;

    void OpenServer();
    void StepSessions();
    // Handles what the check-in has queued and promotes it once a monitor client logged in.
    void ServeCheckin(CRMCheckin& checkin);
    void HandleCheckin(CRMCheckin& checkin, const RMMessage& message);
    void AnswerLogin(CRMCheckin& checkin, int32_t result);
    bool SendToCheckin(CRMCheckin& checkin, std::vector<uint8_t> frame);
    void Promote(CRMCheckin& checkin);
    CRMClient* FindSessionByKey(const std::string& key);
    // True when a session for `key` exists or can be made (a free place or one to reclaim).
    bool CanAdmit(const std::string& key) const;
    // The session whose connection has been gone longest, if longer than kSessionReclaimSec.
    size_t ReclaimableSession() const;
    void Close(CRMCheckin& checkin);
    // Closes check-ins past their log-in deadline.
    void ExpireCheckins();
    // Keeps the readers' bytes within kBufferBudget and gives memory back after a peak.
    void KeepBuffers();
    void LogRefusal(const CRMCheckin& checkin);
    // Sessions connected and frames waiting to be sent, into the metrics.
    void PublishGauges();
    void CountError();
    // With a key configured: whether the login carries it (compared in constant time).
    bool KeyAccepted(const std::string& offered) const;
    bool KeyConfigured() const { return !key_.empty() || key_unreadable_; }

    CDb& db_;
    IMainLoop& loop_;
    RMServerOptions options_;
    std::string key_;  // the plain key; empty: none
    bool key_unreadable_ = false;
    COutputWnd* message_window_;
    CRMIoThread io_;
    RMSessionContext context_;
    CRMDeflater deflater_;  // frames finished on the main thread (check-ins, event batches)
    RMInflateBudget inflate_;
    size_t held_peak_ = 0;  // bytes held at the largest since memory was last given back
    uint64_t last_trim_ms_ = 0;
    uint64_t last_refusal_log_ = 0;
    bool refusal_logged_ = false;
    size_t refusals_unlogged_ = 0;
    std::vector<std::unique_ptr<CRMClient>> sessions_;  // in creation order
    uint32_t next_checkin_ = 0;
    int32_t next_session_ = 0;
    CRMWrites writes_;  // the sessions' writes, waiting for their answers
    // "RM" in the metrics: kept across applies, since the server is not one of the project's
    // channels.
    std::shared_ptr<ChannelMetrics> metrics_;
    bool shut_down_ = false;
    std::unique_ptr<CTcpServer> server_;  // last: its check-ins go before the rest
};

}  // namespace kestrel
