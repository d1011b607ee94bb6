#pragma once
// CUAServer: the open62541 server of an OPC UA channel, on its own thread. It owns the stack, the
// address space (Objects/Kestrel/device/group/tag) and the nodes' current values; the main thread
// reaches it only through its change pool (value copies), its event and command mailboxes, and
// answers of writes come back through its write answer mailbox. It outlives an apply: the channel
// made from the new files takes it over, so clients keep their sessions and subscriptions.
#include <open62541/server.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/channels/http/ht_monitor.h"
#include "kestrel/channels/opcua/ua_peer_filter.h"
#include "kestrel/core/metrics.h"
#include "kestrel/events/event_store.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class CDbTag;
class CTxTag;

// One tag as the address space serves it; made on the main thread from the run model.
struct UaTagPlan {
    std::string device;
    std::string group;
    std::string tag;
    CDbTag* db_tag = nullptr;
    CTxTag* tx = nullptr;
    uint8_t kind = kValueNone;  // the kind its DataType says
    bool writable = false;
    int32_t bias_sec = 0;  // the device's time bias
    TagValue value;        // current value when planned
};

// What a server is made with; two servers with equal settings serve the same clients.
struct UaServerSettings {
    ChannelSettings channel;
    std::string pki_dir;      // the server certificate
    std::string trusted_dir;  // trusted client certificates

    bool operator==(const UaServerSettings& o) const {
        return channel.port == o.channel.port &&
               channel.listen_address == o.channel.listen_address &&
               channel.opcua == o.channel.opcua && channel.access == o.channel.access &&
               pki_dir == o.pki_dir && trusted_dir == o.trusted_dir;
    }
};

// Writes by result, for the metrics and the monitor.
struct UaWriteCounts {
    uint64_t good = 0;
    uint64_t refused = 0;    // wrong type or range, not writable, tag gone
    uint64_t failed = 0;     // the device reported a failure or its link is stopped
    uint64_t timed_out = 0;  // no answer within the write time limit
};

struct UaTagNode;

class CUAServer : public IWriteAnswerSink {
  public:
    static constexpr size_t kChangePoolCapacity = 200000;
    static constexpr double kDrainIntervalMs = 10;
    static constexpr uint64_t kListenRetrySec = 30;
    // A client that stops talking loses its session after this long; its subscriptions, queues
    // and monitored items go with it.
    static constexpr double kMaxSessionTimeoutMs = 60000;
    static constexpr uint32_t kMaxLifetimeCount = 1000;
    // The shortest publishing interval a client gets. The stack's own floor is 100 ms, which is
    // also the floor of a change's delay to the client; a client asking for less gets 50 ms.
    static constexpr double kMinPublishingIntervalMs = 50;
    static constexpr uint32_t kMaxPublishRequestsPerSession = 10;
    static constexpr size_t kMaxPendingEventLists = 1000;

    explicit CUAServer(UaServerSettings settings);
    ~CUAServer() override;
    CUAServer(const CUAServer&) = delete;
    CUAServer& operator=(const CUAServer&) = delete;

    // Main thread. Makes the certificate when needed and starts the server thread; the thread
    // listens (and retries every 30 s while it cannot). 0, or a UaPkiResult.
    int Start();
    // Main thread: closes every session and ends the thread.
    void Shutdown();

    // Main thread. Replaces the served tags by `plan`: nodes of tags still there keep their
    // NodeIds and their clients' monitored items; nodes of tags that went are deleted (their
    // items report Bad_NodeIdUnknown). Returns once the server thread has done it.
    void ApplyModel(std::vector<UaTagPlan> plan);
    // Main thread, after the channel let go of the run model's tags: no node refers to them
    // (writes answer BadResourceUnavailable until the next ApplyModel), queued copies dropped.
    void Unbind();
    // Main thread: one event list to send as OPC UA events.
    void PostEvents(const EventBatch& batch);

    // Any thread (the device's link thread): a write answer.
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest> request) override;

    const UaServerSettings& settings() const { return settings_; }
    CXObjectPool& change_pool() { return change_pool_; }
    CHTMonitor& monitor() { return monitor_; }
    bool listening() const { return listening_port_.load(std::memory_order_acquire) != 0; }
    int listening_port() const { return listening_port_.load(std::memory_order_acquire); }
    int session_count() const { return sessions_.load(std::memory_order_relaxed); }
    size_t node_count() const { return node_count_.load(std::memory_order_relaxed); }
    UaWriteCounts write_counts() const;
    // Value copies the server thread has stored (for the benchmark and the monitor).
    uint64_t changes_applied() const { return changes_applied_.load(std::memory_order_relaxed); }

  private:
    using Command = std::function<void()>;

    void ThreadMain();
    bool TryStart();
    static void OnDrain(UA_Server* server, void* data);
    void Drain();
    void RunCommand(Command command);  // main thread: runs it on the server thread and waits
    void ApplyChanges();
    void SendEvents();
    void CountSessions();

    // The address space (server thread).
    void BuildRoot();
    UA_NodeId EnsureFolder(const std::string& id, const std::string& name, const UA_NodeId& parent,
                           bool notifier);
    void DoApplyModel(std::vector<UaTagPlan>& plan);
    // Stores `value` into a node through the stack, so items sampled on change hear it.
    void StoreThroughStack(const UA_NodeId& id, const UA_DataValue& value);
    void DoUnbind();
    void AddTagNode(UaTagPlan& plan, const UA_NodeId& parent, const std::string& id);
    // The NodeId points into `id`, which must outlive it.
    UA_NodeId NodeIdOf(const std::string& id) const;
    UA_NodeId NodeIdOf(std::string&&) const = delete;

  public:
    // Server thread, from the stack's data source callbacks.
    // `user`: the session's user name, empty for an anonymous one.
    UA_StatusCode WriteTag(UaTagNode& node, const UA_DataValue& value, const std::string& user);
    UA_StatusCode Login(const UA_String& user, const UA_ByteString& password);
    // True while the server thread stores a new value of a node through the stack, or adds one.
    bool storing() const { return storing_; }

  private:
    const UaServerSettings settings_;
    CHTMonitor monitor_{"OPC UA服务"};
    UA_Server* server_ = nullptr;                 // the server thread's, made and freed there
    std::unique_ptr<CUaPeerFilter> peer_filter_;  // with server_, gone after it
    std::shared_ptr<ChannelMetrics> metrics_;     // values lost to a full change pool
    uint16_t ns_ = 1;

    CXObjectPool change_pool_{kChangePoolCapacity};
    CXObjectPool work_{kChangePoolCapacity};
    uint64_t pool_dropped_seen_ = 0;
    Mailbox<EventBatch> events_{kMaxPendingEventLists};
    Mailbox<Command> commands_;
    Mailbox<std::unique_ptr<IoWriteRequest>> answers_;
    std::mutex answer_mu_;
    std::condition_variable answer_cv_;
    uint64_t ticket_ = 0;

    std::map<std::string, bool> folders_;  // NodeId text -> still in the model
    std::unordered_map<std::string, std::unique_ptr<UaTagNode>> nodes_;

    std::atomic<int> listening_port_{0};
    std::atomic<int> sessions_{0};
    std::atomic<size_t> node_count_{0};
    std::atomic<uint64_t> changes_applied_{0};
    mutable std::mutex counts_mu_;
    UaWriteCounts counts_;

    std::atomic<bool> stop_{false};
    bool storing_ = false;  // server thread only
    bool started_ = false;
    std::thread thread_;
};

}  // namespace kestrel
