#pragma once
// CUaLinkThread: the acquisition link of one OPC UA device. Its thread connects to the device's
// endpoint, makes one subscription per group and one monitored item per active tag, hands the
// values to the tag database through pool 1 as the DA link does, performs the writes, receives
// the alarms of the Server object and keeps the connection alive: the stack renews the channel
// and reactivates the session on a new one; when the session or a subscription is lost (a
// server restart), the link drops the client and builds everything again after a back-off.
#include <open62541/client.h>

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
#include "kestrel/core/metrics.h"
#include "kestrel/events/opc_event_record.h"
#include "kestrel/opc/link/link_services.h"
#include "kestrel/opc/link/link_status.h"
#include "kestrel/tagdb/base_model.h"
#include "kestrel/tagdb/tag_value.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class CDbDevice;
class CDbGroup;
class CDbTag;
class ChangeBatch;

// Back-off between connection attempts: doubles from the first to the last, and starts again
// from the first after a connection that held.
constexpr int kUaFirstRetryMs = 1000;
constexpr int kUaLastRetryMs = 30000;
constexpr int kUaIterateMs = 20;
// Requests when the server states no operation limit.
constexpr uint32_t kUaDefaultChunk = 1000;

// The device settings the link uses, copied when it is made.
struct UaLinkSettings {
    std::string name;
    UaDeviceSettings ua;
    bool user_login = false;
    std::string account, password;
    bool password_unreadable = false;
    std::string pki_dir;  // the home's PKI folder (the client certificate)
};

struct UaLinkItem {
    CDbTag* tag = nullptr;
    std::string item_id;
    uint16_t requested_type = 0;  // VARTYPE; 0 = the type the server sends
    double sampling_ms = -1;      // -1: the subscription's publishing interval
    uint32_t queue_size = 1;
    UA_NodeId node;  // resolved on every connection
    bool resolved = false;
    uint32_t monitored_id = 0;
    uint32_t client_handle = 0;         // as the stack numbered it, to place republished values
    const UA_DataType* type = nullptr;  // of the last value received, for writes
    Value last;                         // the last value received
    bool has_value = false;
};

struct UaLinkGroup {
    CDbGroup* group = nullptr;
    std::string name;
    double publishing_ms = 1000;
    float deadband = 0;  // percent of the value range, 0 = none
    uint32_t subscription_id = 0;
    std::vector<std::unique_ptr<UaLinkItem>> items;
};

class CUaLinkThread : public ILinkStatus {
  public:
    CUaLinkThread(CDbDevice& device, LinkServices services);
    ~CUaLinkThread() override;
    CUaLinkThread(const CUaLinkThread&) = delete;
    CUaLinkThread& operator=(const CUaLinkThread&) = delete;

    static std::shared_ptr<CUaLinkThread> Start(CDbDevice& device, LinkServices services);
    void PrepareStop() { stopping_.store(true); }
    bool Stop(int timeout_ms);
    void Abandon();
    void QueueWrite(std::unique_ptr<IoWriteRequest> request);

    // ILinkStatus.
    LinkCounters Counters() const override;
    std::vector<LinkGroupState> GroupStates() const override;
    CLogQueue& log_queue() override { return log_queue_; }
    bool stopping() const override { return stopping_.load(); }

    // Any thread: the session is up and every subscription made.
    bool connected() const { return connected_.load(); }
    // Connections made since the start (the first one included).
    uint64_t connections() const { return connections_.load(); }
    // Notification messages that never arrived and could not be fetched again (Republish).
    uint64_t lost_notifications() const { return lost_.load(); }
    // Notification messages fetched again after a gap.
    uint64_t republished() const { return republished_.load(); }

    // ---- link thread, for the callbacks ----
    void OnDataChange(UaLinkGroup& group, UaLinkItem& item, const UA_DataValue& value);
    void OnEvent(uint32_t subscription_id, size_t count, const UA_Variant* fields);
    void OnSubscriptionLost(uint32_t subscription_id);
    // The stack saw sequence number `got` where `expected` was due.
    void OnSequence(uint32_t expected, uint32_t got);
    // The keep-alive read went unanswered.
    void OnInactive();
    // The subscription whose notifications the stack hands out now.
    void NoteSubscription(uint32_t subscription_id);
    void LogDevice(const std::string& text);

  private:
    void ThreadMain();
    bool WaitQuit(int ms);
    void Connect();
    bool Configure(UA_ClientConfig& config);
    bool CheckServerCertificate(UA_ClientConfig& config);
    void ReadOperationLimits();
    void ReadNamespaces(std::vector<std::string>& out);
    void ResolveItems();
    bool CreateSubscriptions();
    bool CreateEventItem();
    void GeneralInterrogation(UaLinkGroup& group);
    void Disconnect(const std::string& why);
    void NoteConnected(bool up);
    void PublishGroupStates();
    bool HandOver(std::unique_ptr<ChangeBatch> batch, uint64_t code);
    void FlushBatch();
    void TakeWrites();
    void WriteChunk(std::vector<std::unique_ptr<IoWriteRequest>>& requests);
    void Deliver(std::unique_ptr<IoWriteRequest> request);
    void Acknowledge(const UA_ByteString& event_id, const UA_NodeId& condition);
    void TakeAcks();
    void HandEvent(COPCEventRecord record);
    // Fills the gaps the stack reported during the last iteration, then applies what arrived
    // after them, so every tag sees its values in the server's order.
    void FillGaps();
    void Republish(uint32_t subscription_id, uint32_t seq);
    void ApplyNotification(const UA_NotificationMessage& message);
    void PostMain(uint64_t code);
    UaLinkItem* ItemOf(const CDbTag* tag) const;
    template <class F>
    bool WithModel(F&& touch) {
        std::lock_guard lock(model_mu_);
        if (orphaned_) return false;
        touch();
        return true;
    }

    const UaLinkSettings settings_;
    const LinkServices services_;
    const std::shared_ptr<DeviceMetrics> metrics_;  // the device's, copied when made
    std::vector<std::unique_ptr<UaLinkGroup>> groups_;

    std::thread thread_;
    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    bool quit_ = false;
    mutable std::mutex end_mu_;
    bool ended_ = false;
    std::condition_variable end_cv_;
    std::mutex model_mu_;
    bool orphaned_ = false;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> republished_{0};
    std::atomic<uint64_t> data_callbacks_{0}, data_values_{0}, read_callbacks_{0}, read_values_{0};

    UA_Client* client_ = nullptr;
    bool session_lost_ = false;
    int retry_ms_ = kUaFirstRetryMs;
    uint32_t max_read_ = kUaDefaultChunk, max_write_ = kUaDefaultChunk,
             max_monitored_ = kUaDefaultChunk;
    uint32_t event_subscription_ = 0;
    uint32_t created_items_ = 0;  // monitored items asked for on this client
    struct PendingAck {
        UA_ByteString event_id;
        UA_NodeId condition;
    };
    std::vector<PendingAck> acks_;
    uint32_t event_cookie_ = 0;
    // The values of one run of callbacks, handed over together after the iteration.
    std::unique_ptr<ChangeBatch> pending_;
    // A reported gap: the missing sequence numbers [first, end) of the subscription whose
    // notifications followed the report (0 until one did).
    struct Gap {
        uint32_t first, end, subscription;
    };
    std::vector<Gap> gaps_;
    // What arrived after a gap, held until the gap is filled.
    std::unique_ptr<ChangeBatch> held_;
    std::vector<COPCEventRecord> held_events_;
    bool holding_ = false;
    // What Republish fetched again, handed over before what is held.
    std::unique_ptr<ChangeBatch> refill_;
    bool refilling_ = false;

    mutable std::mutex group_states_mu_;
    std::vector<LinkGroupState> group_states_;

    Mailbox<std::unique_ptr<IoWriteRequest>> inbox_;
    CLogQueue log_queue_;
};

}  // namespace kestrel
