#pragma once
// CHTChannel: the HTTP channel (kind 2). It keeps a JSON-ready copy of every run tag grouped by
// OPC device and the latest events, serves them over HTTP ("/data", "/event", "/set") and, in
// push mode, hands batches of value changes and events to its push client. One thread per
// started channel does all of it; producers on the main thread only fill the change pool.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/platform/unique_fd.h"
#include "kestrel/channels/channel.h"
#include "kestrel/channels/http/ht_monitor.h"
#include "kestrel/channels/http/ht_push_queue.h"
#include "kestrel/channels/http/ht_records.h"
#include "kestrel/channels/http/ht_server.h"
#include "kestrel/channels/http/ht_token_check.h"
#include "kestrel/events/event_store.h"
#include "kestrel/tagdb/object_pool.h"

namespace kestrel {

class CHttpPost;

// pflg bits of the HTTP channel.
constexpr int32_t kHttpServerMode = 0x1;
constexpr int32_t kHttpPushMode = 0x2;

class CHTChannel : public IChannel,
                   public IChannelTraffic,
                   public IEventSubscriber,
                   private CHTServer::IHandler {
  public:
    static constexpr int32_t kDefaultPort = kHttpDefaultPort;
    static constexpr size_t kChangePoolCapacity = 50000;
    static constexpr size_t kMaxEvents = 1000;
    static constexpr int kPassMs = 10;
    static constexpr uint64_t kListenRetrySec = 30;
    static constexpr uint64_t kDefenceReportSec = 60;  // at most one line a minute
    static constexpr int kStopChecks = 60;             // of 50 ms each
    static constexpr int kStopCheckMs = 50;
    static constexpr size_t kMinUrlLength = 8;
    static constexpr int32_t kMaxBatchCounter = 100000000;
    // The last-resort limit of a waiting "/set": 2001 turns of 10 ms.
    static constexpr int64_t kSetLastResortMs = 2001 * 10;

    CHTChannel();
    ~CHTChannel() override;

    void ClearBindings() override;
    void SaveSettings(ChannelSettings& settings) const override;
    void LoadSettings(const ChannelSettings& settings) override;
    void ShowMonitor() override;
    void HideMonitor() override;
    void Bind(CDb& db) override;
    // Subscribes to the context's event store (when there is one) and starts the thread.
    void Start(const ChannelContext& context) override;
    void Stop() override;
    // One pass of the channel thread; only that thread calls it.
    void Poll() override;

    // Main thread: one event list as a kind 2 item of the change pool.
    void OnEventBatch(const EventBatch& batch) override;

    std::string listen_address;  // empty = all addresses
    int32_t port = kDefaultPort;
    std::string url;               // push target
    HttpChannelSettings security;  // TLS files and bearer tokens

    CHTMonitor& monitor() { return monitor_; }
    IChannelTraffic* traffic() override { return this; }
    bool TrafficShown() const override { return monitor_.visible(); }
    // The channel and push threads write rows: they are read under the monitor's lock.
    void ReadTraffic(const std::function<void(const CTrafficMonitor&)>& read) override {
        monitor_.Read(read);
    }
    CXObjectPool& change_pool() { return change_pool_; }
    CPushReadyQueue& ready_queue() { return ready_; }
    // Moves every ready push batch out (the push client's side of the ready queue).
    void TakeReadyPushBatches(std::deque<std::unique_ptr<PushBatch>>& out) { ready_.TakeAll(out); }
    const std::vector<std::unique_ptr<HttpDevice>>& devices() const { return devices_; }
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool listening() const { return listening_.load(std::memory_order_acquire); }
    // The port actually listened on (0 while not listening); useful with port 0.
    int listening_port() const { return listening_port_.load(std::memory_order_acquire); }
    bool push_active() const { return post_ != nullptr; }
    const CHttpPost* push_client() const { return post_.get(); }

  private:
    // A write answer arrived (link thread): wakes the channel thread from its wait.
    void OnWriteResponse() override;
    void ThreadMain();
    void TryListen();
    void ProcessChangePool();
    void TakeChanges();
    void AppendPushValue(TagValue&& value);
    void AppendPushEvent(const EventRef& event);
    void PutReady(std::unique_ptr<PushBatch> batch);
    void ReportPoolLosses();
    void ReportServerDefences();
    void ReportTlsProblem(const std::string& problem);

    bool OnRequest(HtExchange& exchange, HtAnswer& answer) override;
    // Null when the request may go on (with exchange.identity set); else the refusal.
    std::optional<HtAnswer> Authorise(HtExchange& exchange, HtRoute route);
    // The push batches waiting for the push client.
    void PublishGauges(ChannelMetrics& metrics) override {
        metrics.queued_items.store(static_cast<int64_t>(ready_.Size()), std::memory_order_relaxed);
    }
    HttpDevice* FindDevice(const std::string& name) const;

    // "/set" (ht_set_handler.cpp).
    bool HandleSet(HtExchange& exchange, HtAnswer& answer);
    // A "/set" refused before its commands are worked (no valid token, or a read token): each
    // command naming a tag of this channel is audited with the refusal.
    void AuditRefusedSet(const HtExchange& exchange, const std::string& identity);
    void AuditSetRefusal(const HtExchange& exchange, const std::string& identity, const CTxTag& tx,
                         const std::string& val, int32_t result);
    std::string NextBatchId();
    void DrainWriteResponses();
    // True when the batch is finished (all done, or marked as timed out).
    bool CheckSetBatch(SetBatch& batch);
    void AnswerFinishedSets();
    void AbandonPendingSets();
    HtAnswer RemovePending(SetBatch* batch);

    enum class State { kConfigured, kStarted, kStopped };
    State state_ = State::kConfigured;

    CHTMonitor monitor_;
    CEventStore* event_store_ = nullptr;
    CXObjectPool change_pool_{kChangePoolCapacity};
    CXObjectPool work_{kChangePoolCapacity};
    uint64_t pool_dropped_seen_ = 0;
    std::vector<std::unique_ptr<HttpDevice>> devices_;
    std::unordered_map<std::string, HttpDevice*> devices_by_lower_name_;
    std::deque<EventRef> events_;

    // Push mode for this run (pflg bit 1 and a usable URL).
    bool push_run_ = false;
    bool server_run_ = false;
    std::unique_ptr<PushBatch> current_;
    CPushReadyQueue ready_;
    std::unique_ptr<CHttpPost> post_;

    std::vector<std::unique_ptr<SetBatch>> pending_;
    int32_t batch_counter_ = 0;
    uint64_t write_ticket_ = 0;  // the ticket of the last write issued (channel thread)

    std::unique_ptr<CHTServer> server_;
    std::unique_ptr<CListenReport> listen_report_;  // with server_, on the channel thread
    CHtTokenCheck token_check_;                     // channel thread, configured at Start
    std::string tls_problem_;                       // the last one logged
    uint64_t last_listen_sec_ = 0;
    uint64_t overdue_seen_ = 0;
    uint64_t refused_seen_ = 0;
    uint64_t last_defence_report_sec_ = 0;
    bool defences_reported_ = false;
    std::atomic<bool> listening_{false};
    std::atomic<int> listening_port_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    platform::UniqueFd wake_fd_;  // eventfd: write answers wake the thread's network wait
    std::thread thread_;
};

}  // namespace kestrel
