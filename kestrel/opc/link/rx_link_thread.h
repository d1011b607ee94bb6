#pragma once
// CRxLinkThread: the acquisition link of one OPC source device. It connects to the device's DA
// server (and its AE server), watches the connection, reconnects after failures, hosts the link
// groups, performs the writes and receives the events. Every OPC call of the device is made on
// the link's thread and every callback of its server objects is posted there (its apartment).
//
// Two ways to drive the same code: Start() runs it on its own std::thread with a message queue
// and a 500 ms timer (the gateway); BeginManual() makes the calling thread the link's thread and
// leaves Tick() and RunPending() to the caller (tests step the link and the clock by hand).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/core/log.h"
#include "kestrel/events/opc_event_record.h"
#include "kestrel/opc/class_registry.h"
#include "kestrel/opc/da_connect.h"
#include "kestrel/opc/link/link_services.h"
#include "kestrel/opc/link/link_status.h"
#include "kestrel/opc/link/rx_link_group.h"
#include "kestrel/opc/opc_ae.h"
#include "kestrel/opc/work_queue.h"

namespace kestrel {

struct DeviceMetrics;

class CDbDevice;
class ChangeBatch;

// Work codes posted to the link thread with message 0x478.
constexpr uint64_t kLinkShutdownRequest = 1;
constexpr uint64_t kLinkEvents = 4;
constexpr uint64_t kLinkWrites = 5;
constexpr uint64_t kLinkWriteComplete = 6;

constexpr int kLinkTimerMs = 500;
constexpr int kLinkStopWaitMs = 30000;
constexpr size_t kMaxLinkEvents = 4096;
// Write batches awaiting their completion; beyond this the oldest is answered as failed, so a
// server that accepts writes and never completes them cannot grow the list without end.
constexpr size_t kMaxWritesAwaiting = 1024;

// The device settings a link uses, copied when it is made: the configured fields of a run device
// do not change while its link runs, and a copy stays valid should the thread outlive its device.
struct LinkSettings {
    std::string name;
    std::string node;
    bool diff_user = false;
    std::string account, password, domain;
    // The stored password is there but cannot be decrypted here; `password` is then empty.
    bool password_unreadable = false;
    std::string da_progid, da_clsid, ae_progid, ae_clsid;
    bool add_one_by_one = false;
    int32_t delay_load = 0;
    int32_t reload_wait = 60;
    bool wait_process = false;
    std::string process_name;
    int32_t fault_detect = 1;
    int32_t fault_action = 0;
    int32_t fault_timeout = 300;
};

// One asynchronous write completion on its way to work code 6.
struct WriteCompletion {
    DWORD transaction_id = 0;
    DWORD count = 0;
    std::vector<OPCHANDLE> client_handles;
    std::vector<HRESULT> errors;
};

// The requests of one write call (write_batch).
struct WriteBatch {
    struct Entry {
        OPCHANDLE client_handle = 0;
        OPCHANDLE server_handle = 0;
        VARIANT value;
        std::unique_ptr<IoWriteRequest> request;
    };
    DWORD transaction_id = 0;
    DWORD cancel_id = 0;
    std::vector<Entry> entries;
    std::vector<HRESULT> errors;  // per-item results, when known
    bool errors_known = false;
};

class CRxLinkThread : public std::enable_shared_from_this<CRxLinkThread>, public ILinkStatus {
  public:
    CRxLinkThread(CDbDevice& device, LinkServices services);
    ~CRxLinkThread() override;
    CRxLinkThread(const CRxLinkThread&) = delete;
    CRxLinkThread& operator=(const CRxLinkThread&) = delete;

    // ---- control from other threads ----
    // Starts the thread, which holds the link until it ends (the device counts as running once
    // it has attached the link).
    static std::shared_ptr<CRxLinkThread> Start(CDbDevice& device, LinkServices services);
    // Prepare stop: callbacks, the timer and work codes do nothing from now on.
    void PrepareStop() { stopping_.store(true); }
    // Stop: posts the quit request and waits up to timeout_ms for the thread; true when it ended.
    bool Stop(int timeout_ms);
    // The owner lets go. A thread that has not ended runs on detached and frees the link at its
    // end; from now on it touches neither the device nor the application.
    void Abandon();
    // queue_write: hands a write request to the link thread. Any thread.
    void QueueWrite(std::unique_ptr<IoWriteRequest> request);
    // Posts work code `code` (0x478) to the link thread.
    void PostWork(uint64_t code, std::shared_ptr<WriteCompletion> completion = nullptr);

    // ---- stepping by hand (tests) ----
    void BeginManual();
    void Tick();  // one 500 ms timer tick
    size_t RunPending();
    void EndManual();

    // ---- state for the status window and tests (any thread) ----
    LinkCounters Counters() const override;
    std::vector<LinkGroupState> GroupStates() const override;
    CLogQueue& log_queue() override { return log_queue_; }
    bool connected() const { return connected_.load(); }
    bool groups_created() const { return groups_created_.load(); }
    bool stopping() const override { return stopping_.load(); }
    bool ended() const;
    // Link thread only.
    const std::vector<std::unique_ptr<CRxLinkGroup>>& groups() const { return groups_; }
    size_t events_waiting() const;
    size_t writes_awaiting_completion() const { return awaiting_.size(); }
    bool independent_ae() const { return independent_ae_; }

    // ---- for the link's groups and sinks (link thread) ----
    const LinkSettings& settings() const { return settings_; }
    void LogDevice(const std::string& text);  // source: the device name
    void LogDa(const std::string& text);      // source: the DA ProgID
    void LogAe(const std::string& text);      // source: the AE ProgID (or the DA ProgID)
    // Proxy security on an interface, only when the device uses another account.
    HRESULT SetProxySecurity(IUnknown* itf);
    IOPCServer* server() const { return server_.Get(); }
    // Hands a batch of values to the tag database (pool 1) and tells the main thread with
    // `code` (2 data change, 3 read). False when the link ends or the batch is empty.
    bool HandOver(std::unique_ptr<ChangeBatch> batch, uint64_t code);
    void NoteCallback(bool read_complete, size_t values);
    void NoteData();
    // Runs `touch` unless the owner let go of the link; the device tree, the pools, the event
    // store and the channels are reached only through here.
    template <class F>
    bool WithModel(F&& touch) {
        std::lock_guard lock(model_mu_);
        if (orphaned_) return false;
        touch();
        return true;
    }
    void OnShutdownRequest();
    void OnEvents(DWORD count, const ONEVENTSTRUCT* events);
    void OnWriteComplete(DWORD transaction_id, DWORD count, const OPCHANDLE* client_handles,
                         const HRESULT* errors);

    // ---- the procedures (link thread), public for tests that step them ----
    // One timer tick; publishes the groups' states at its end.
    void OnTimer();
    bool wait_for_server();
    bool link_connect();
    void link_status_check();
    void apply_fault_action();
    void reopen_ae();
    void link_disconnect();
    void take_events();
    // Work code 5: distribute the inbox to the groups' queues and write.
    void DistributeWrites();
    void issue_writes(CRxLinkGroup& group);
    void complete_batch(std::unique_ptr<WriteBatch> batch);

  private:
    void ThreadMain();
    void TimerStep();
    void PublishGroupStates();
    void ThreadBegin();
    void ThreadEnd();
    void OnLinkNotify(uint64_t code, const std::shared_ptr<WriteCompletion>& completion);
    void CreateGroups();
    bool ResolveClassIds();
    bool CreateServer();
    void KeepAeServer(ComPtr<IOPCEventServer> ae, bool independent);
    // Creates the AE server from its own class id (remote or local); true when one is held.
    bool CreateIndependentAe();
    void AdviseShutdown();
    void SubscribeEvents();  // steps 13 and 14 of link_connect
    void ReleaseAe();
    bool AeStatusCheck();  // false when the link was disconnected
    void DaStatusCheck();
    void Fault();  // fault action (when set) and disconnect
    int32_t WriteCall(CRxLinkGroup& group, WriteBatch& batch);
    void Deliver(std::unique_ptr<IoWriteRequest> request);
    void OnWriteCompletion(const WriteCompletion& completion);
    // A server that lost its connection sends no completion for what it accepted: those
    // requesters are answered with the failure result now.
    void AnswerUnfinishedWrites();
    void PostMain(uint64_t code);
    COPCEventRecord MakeRecord(const ONEVENTSTRUCT& event) const;
    void auto_ack(const COPCEventRecord& record);
    uint64_t Now() const;

    CDbDevice& device_;
    // The device's counters, held here: an abandoned link may outlive its device.
    const std::shared_ptr<DeviceMetrics> metrics_;
    const LinkSettings settings_;
    const LinkServices services_;
    const std::string ae_source_;  // AE ProgID, or the DA ProgID when it is empty
    const OPCHANDLE subscription_handle_;

    // Thread and queue.
    WorkQueue queue_;
    std::thread thread_;
    std::unique_ptr<ApartmentScope> manual_scope_;
    bool quit_ = false;
    mutable std::mutex end_mu_;
    std::condition_variable end_cv_;
    bool ended_ = false;
    std::mutex model_mu_;
    bool orphaned_ = false;

    // Flags.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> groups_created_{false};
    bool independent_ae_ = false;

    // Class ids, the endpoint with its identity, and the DA server's interface requests.
    CLSID da_clsid_{}, ae_clsid_{};
    bool da_resolved_ = false, ae_resolved_ = false;
    DaConnection da_;

    // Server-side objects.
    ComPtr<IOPCServer> server_;
    ComPtr<IOPCCommon> common_;
    ComPtr<IOPCServerPublicGroups> public_groups_;
    ComPtr<IPersistFile> persist_file_;
    ComPtr<IConnectionPointContainer> container_;
    ComPtr<COPCShutdownSink> shutdown_sink_;
    DWORD shutdown_cookie_ = 0;
    ComPtr<IOPCEventServer> ae_server_;
    ComPtr<IOPCEventSubscriptionMgt> subscription_;
    ComPtr<IConnectionPointContainer> subscription_container_;
    ComPtr<COPCEventSink> event_sink_;
    DWORD event_cookie_ = 0;

    // Times in monotonic seconds.
    uint64_t last_connect_ = 0;
    uint64_t delay_end_ = 0;
    uint64_t process_seen_ = 0;
    bool password_reported_ = false;  // the unreadable password is logged once per link
    uint64_t last_check_ = 0;
    uint64_t last_second_ = 0;
    uint64_t fault_handled_ = 0;
    uint64_t last_callback_time_;
    uint64_t last_data_time_;
    FILETIME server_start_time_;

    std::vector<std::unique_ptr<CRxLinkGroup>> groups_;
    // The groups are the link thread's; the status window reads this copy of their states.
    mutable std::mutex group_states_mu_;
    std::vector<LinkGroupState> group_states_;
    std::atomic<uint64_t> data_callbacks_{0}, data_values_{0}, read_callbacks_{0}, read_values_{0};

    // Events (the newest kMaxLinkEvents wait).
    Mailbox<COPCEventRecord, std::deque<COPCEventRecord>> events_{kMaxLinkEvents};

    // Writes.
    Mailbox<std::unique_ptr<IoWriteRequest>> inbox_;
    std::vector<std::unique_ptr<WriteBatch>> awaiting_;
    DWORD transaction_counter_ = 0;

    CLogQueue log_queue_;
};

// The executable name wait_for_server looks for: more than four characters without ".exe"
// get ".exe" appended.
std::string ProcessNameToFind(const std::string& configured);

}  // namespace kestrel
