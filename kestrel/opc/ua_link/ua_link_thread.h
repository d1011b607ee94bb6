#pragma once
// CUaLinkThread: the acquisition link of one OPC UA device. Its thread connects to the device's
// endpoint, makes one subscription per group and one monitored item per active tag, hands the
// values to the tag database through pool 1 as the DA link does, performs the writes, receives
// the alarms of the Server object and keeps the connection alive: the stack renews the channel
// and reactivates the session on a new one. The link runs the Publish exchange itself, so it
// knows the sequence number of every notification: a gap is fetched again (Republish), and when
// the session is lost the link opens a new one after a back-off and moves its subscriptions into
// it (TransferSubscriptions), making anew only those the server no longer holds (a restart).
#include <open62541/client.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mailbox.h"
#include "kestrel/core/log.h"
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
// Publish requests kept waiting at the server, and how long one may wait there.
constexpr uint16_t kUaPublishRequests = 10;
constexpr uint32_t kUaPublishTimeoutMs = 10 * 60 * 1000;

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
    uint32_t client_handle = 0;         // as the stack numbered it: notifications carry only that
    const UA_DataType* type = nullptr;  // of the last value received, for writes
    Value last;                         // the last value received
    bool has_value = false;
};

struct UaLinkGroup {
    CDbGroup* group = nullptr;
    std::string name;
    double publishing_ms = 1000;
    float deadband = 0;            // percent of the value range, 0 = none
    uint32_t subscription_id = 0;  // kept over a lost session, to be transferred
    uint32_t last_seq = 0;         // of the last notification message applied
    double keepalive_ms = 0;       // the longest silence of the subscription, as revised
    std::vector<std::unique_ptr<UaLinkItem>> items;
    std::unordered_map<uint32_t, UaLinkItem*> by_handle;  // the items with a monitored item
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
    // Subscriptions moved into a new session instead of made anew.
    uint64_t transferred() const { return transferred_.load(); }

    // ---- link thread, for the callbacks ----
    void OnDataChange(UaLinkGroup& group, UaLinkItem& item, const UA_DataValue& value);
    void OnEvent(uint32_t subscription_id, size_t count, const UA_Variant* fields);
    void OnSubscriptionLost(uint32_t subscription_id);
    // The keep-alive read went unanswered.
    void OnInactive();
    void OnPublish(const UA_PublishResponse& response);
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
    // Moves the subscriptions of the lost session into this one; those that could not be moved
    // are forgotten, to be made anew.
    void TransferSubscriptions();
    // Makes the subscriptions the server does not hold (all of them on a first connection).
    bool CreateSubscriptions();
    bool CreateEventItem();
    void GeneralInterrogation(UaLinkGroup& group);
    // `keep_subscriptions`: the session is left to the server, its subscriptions to be
    // transferred into the next one; otherwise it is closed with them.
    void Disconnect(const std::string& why, bool keep_subscriptions);
    void ForgetSubscriptions();
    void ForgetGroupSubscription(UaLinkGroup& group);
    void PublishGroupStates();
    bool HandOver(std::unique_ptr<ChangeBatch> batch, uint64_t code);
    void FlushBatch();
    void TakeWrites();
    void WriteChunk(std::vector<std::unique_ptr<IoWriteRequest>>& requests);
    void Deliver(std::unique_ptr<IoWriteRequest> request);
    void Acknowledge(const UA_ByteString& event_id, const UA_NodeId& condition);
    void TakeAcks();
    void HandEvent(COPCEventRecord record);
    // Keeps kUaPublishRequests Publish requests at the server, carrying the acknowledgements.
    void TopUpPublish();
    bool HasSubscriptions() const;
    // No Publish answer, not even a keep-alive, for longer than every subscription's keep-alive
    // period and a request timeout.
    bool PublishSilent() const;
    // The sequence number of the last message applied of a subscription of the link, or null.
    uint32_t* LastSeqOf(uint32_t subscription_id);
    // Notification messages [first, end) of a subscription are missing: what arrives after them
    // is held until they are fetched again.
    void NoteGap(uint32_t subscription_id, uint32_t first, uint32_t end);
    // Logs the first failed Publish request or answer of a connection.
    void NotePublishTrouble(const char* what, UA_StatusCode status);
    // Fills the gaps noted during the last iteration, then applies what arrived after them, so
    // every tag sees its values in the server's order.
    void FillGaps();
    void Republish(uint32_t subscription_id, uint32_t seq);
    void ApplyNotification(uint32_t subscription_id, const UA_NotificationMessage& message);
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
    std::atomic<uint64_t> transferred_{0};
    std::atomic<uint64_t> data_callbacks_{0}, data_values_{0}, read_callbacks_{0}, read_values_{0};

    UA_Client* client_ = nullptr;
    bool session_lost_ = false;
    int retry_ms_ = kUaFirstRetryMs;
    uint32_t max_read_ = kUaDefaultChunk, max_write_ = kUaDefaultChunk,
             max_monitored_ = kUaDefaultChunk;
    uint32_t event_subscription_ = 0;
    uint32_t event_last_seq_ = 0;
    double event_keepalive_ms_ = 0;
    uint16_t publish_target_ = kUaPublishRequests;
    uint16_t publish_outstanding_ = 0;
    uint64_t last_publish_ = 0;  // monotonic UA time of the last Publish answer
    bool publish_trouble_logged_ = false;
    std::vector<UA_SubscriptionAcknowledgement> publish_acks_;  // sent with the next request
    uint32_t created_items_ = 0;  // monitored items asked for on this client
    struct PendingAck {
        UA_ByteString event_id;
        UA_NodeId condition;
    };
    std::vector<PendingAck> acks_;
    uint32_t event_cookie_ = 0;
    // The values of one run of callbacks, handed over together after the iteration.
    std::unique_ptr<ChangeBatch> pending_;
    // A gap: the missing sequence numbers [first, end) of a subscription.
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
