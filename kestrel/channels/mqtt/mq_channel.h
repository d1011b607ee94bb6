#pragma once
// CMQChannel: the MQTT channel (kind 4). Value copies and event lists arrive through its change
// pool as they do for the HTTP channel; its thread gathers them for a publish interval, turns them
// into messages (one topic per device and group, or per tag), appends the messages to the disk
// buffer and sends the buffer to the broker in order, a bounded number in flight, removing each
// message when the broker has acknowledged it. Live data goes after the backlog, never past it.
//
// Who owns what: the main thread binds and starts the channel and fills the change pool; the
// channel thread owns the libmosquitto client (its network loop runs there, and so do its
// callbacks), the disk buffer and everything pending; write answers arrive from link threads
// through the response mailbox. The monitor rows are written by the channel thread under their
// lock and read by the window.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kestrel/channels/channel.h"
#include "kestrel/channels/http/ht_monitor.h"
#include "kestrel/channels/mqtt/mq_payload.h"
#include "kestrel/channels/mqtt/mq_store.h"
#include "kestrel/events/event_store.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/tx_tag.h"

struct mosquitto;
struct mqtt5__property;

namespace kestrel {

// One bound run tag.
struct MqttBinding {
    CTxTag tx;
    std::string full_name;  // "device.group.tag"
    std::string device;
    std::string metric;  // Sparkplug: "group/tag"
    std::string topic;
    TagValue last;  // channel thread: the newest value taken, for Sparkplug births and audits
};

class CMQChannel : public IChannel, public IChannelTraffic, public IEventSubscriber {
  public:
    static constexpr size_t kChangePoolCapacity = 100000;
    static constexpr int kPassMs = 10;
    static constexpr uint64_t kDropReportSec = 60;  // at most one line a minute
    static constexpr int kMaxReconnectSec = 5;

    CMQChannel();
    ~CMQChannel() override;

    void ClearBindings() override;
    void SaveSettings(ChannelSettings& settings) const override;
    void LoadSettings(const ChannelSettings& settings) override;
    void ShowMonitor() override;
    void HideMonitor() override;
    void Bind(CDb& db) override;
    void Start(const ChannelContext& context) override;
    // Sends what was gathered to the buffer, says "offline" and leaves the broker.
    void Stop() override;
    void Poll() override;
    void OnEventBatch(const EventBatch& batch) override;

    IChannelTraffic* traffic() override { return this; }
    bool TrafficShown() const override { return monitor_.visible(); }
    void ReadTraffic(const std::function<void(const CTrafficMonitor&)>& read) override {
        monitor_.Read(read);
    }
    std::string CommText() const override;
    // The messages waiting in the disk buffer and their bytes.
    void PublishGauges(ChannelMetrics& metrics) override {
        metrics.queued_items.store(static_cast<int64_t>(buffered()), std::memory_order_relaxed);
        metrics.buffered_bytes.store(
            static_cast<int64_t>(buffered_bytes_.load(std::memory_order_relaxed)),
            std::memory_order_relaxed);
    }

    std::string host = "127.0.0.1";
    int32_t port = kMqttDefaultPort;
    MqttChannelSettings mqtt;
    // Where the disk buffer lives; empty: "<home>/mqtt/<client id>.db" (the home holds the
    // project folder). Set before Start.
    std::string store_path;

    CHTMonitor& monitor() { return monitor_; }
    // The client id of this run (after Start).
    const std::string& client_id() const { return client_id_; }
    std::string status_topic() const;
    std::string command_topic() const;
    std::string response_topic() const;
    std::string events_topic() const;
    // Sparkplug: "spBv1.0/<group>/<kind>/<client id>[/<device>]".
    std::string sparkplug_topic(const char* kind, const std::string& device = {}) const;
    bool connected() const { return connected_.load(std::memory_order_acquire); }
    // The broker confirmed this session's subscription (the command or the Sparkplug NCMD topic).
    bool commands_ready() const { return commands_ready_.load(std::memory_order_acquire); }
    // Messages the broker acknowledged, and those waiting in the buffer.
    uint64_t acknowledged() const { return acknowledged_.load(std::memory_order_relaxed); }
    uint64_t buffered() const { return buffered_.load(std::memory_order_relaxed); }
    uint64_t dropped_changes() const { return dropped_changes_.load(std::memory_order_relaxed); }
    // Changes appended to the buffer since the start (those dropped later included).
    uint64_t buffered_changes() const { return buffered_changes_.load(std::memory_order_relaxed); }

  private:
    struct PendingWrite {
        std::string tag;
        std::string response_topic;
        std::string correlation;
    };

    void OnWriteResponse() override {}
    void ThreadMain();
    void TakeChanges();
    void Flush();
    void AppendMessages(std::vector<MqttMessage>& messages);
    void ReportDrops(bool now);
    void Connect();
    void EndSession(const char* why);
    void SendBacklog();
    void RemoveAcknowledged();
    void DrainWriteResponses();
    void PublishBirths();
    uint64_t NextSeq();
    void Publish(const std::string& topic, const std::string& payload, bool retain,
                 const struct mqtt5__property* props);

    // libmosquitto callbacks, on the channel thread inside its loop.
    void OnConnect(int rc);
    void OnDisconnect(int rc);
    void OnPublish(int mid);
    void OnMessage(const char* topic, const void* payload, int length,
                   const struct mqtt5__property* props);

    enum class State { kConfigured, kStarted, kStopped };
    State state_ = State::kConfigured;
    CHTMonitor monitor_{"MQTT服务"};
    CDb* db_ = nullptr;
    CEventStore* event_store_ = nullptr;
    CXObjectPool change_pool_{kChangePoolCapacity};
    CXObjectPool work_{kChangePoolCapacity};
    uint64_t pool_dropped_seen_ = 0;
    std::vector<std::unique_ptr<MqttBinding>> bindings_;
    std::unordered_map<const CTxTag*, MqttBinding*> by_tx_;
    std::vector<std::string> write_prefixes_;
    std::string client_id_;
    std::string password_;  // plain, for this run only

    // Channel thread.
    std::vector<std::string> topic_order_;  // topics with gathered changes, first change first
    std::unordered_map<std::string, std::vector<MqttChange>> gathered_;
    std::vector<MqttMessage> gathered_events_;
    uint64_t next_flush_ms_ = 0;
    CMqttStore store_;
    mosquitto* mosq_ = nullptr;
    bool session_up_ = false;  // CONNACK accepted
    bool session_lost_ = false;
    uint64_t next_connect_ms_ = 0;
    int reconnect_sec_ = 1;
    std::string last_refusal_;
    int64_t cursor_ = 0;  // the last buffered message handed to this session
    std::map<int, MqttStoredRef> in_flight_;
    std::vector<MqttStoredRef> acked_;
    uint64_t drops_reported_messages_ = 0;
    uint64_t drops_reported_changes_ = 0;
    uint64_t last_drop_report_sec_ = 0;
    bool drops_reported_ = false;
    uint64_t write_ticket_ = 0;
    uint64_t bd_seq_ = 0;  // Sparkplug: the birth/death number of the session being made
    uint64_t seq_ = 0;     // Sparkplug: the last sequence number sent
    std::unordered_map<uint64_t, PendingWrite> pending_writes_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> commands_ready_{false};
    std::atomic<uint64_t> acknowledged_{0};
    std::atomic<uint64_t> buffered_{0};
    std::atomic<uint64_t> buffered_bytes_{0};
    std::atomic<uint64_t> dropped_changes_{0};
    std::atomic<uint64_t> buffered_changes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestrel
