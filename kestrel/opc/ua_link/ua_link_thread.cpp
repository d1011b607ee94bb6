/*
 * Runs the acquisition link of one OPC UA device on its own thread. The constructor copies the
 * device's settings and active tags into groups and items. ThreadMain then loops: it connects with
 * a doubling back-off, iterates the client, and reacts to lost sessions. Connect reads the
 * server's limits, resolves node ids, takes over or makes subscriptions and reads present values.
 * OnDataChange routes each value into the pending, refill or held batch, and HandOver pushes
 * batches to the updates queue under model_mu_ and posts a main-thread message. Stop and Abandon
 * end the loop through quit_, and ThreadMain reports its end through ended_.
 */
#include "kestrel/opc/ua_link/ua_link_thread.h"

#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "common/platform/secret_store.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/opc/ua_link/ua_value.h"
#include "kestrel/tagdb/change_batch.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ua/ua_node_id.h"

namespace kestrel {

namespace {

// The password is unprotected only when a user login is configured. password_unreadable is true
// only when a login is set and UnprotectSecret does not return kSecretOk.
UaLinkSettings SettingsOf(const CDbDevice& d, const LinkServices& services) {
    UaLinkSettings s;
    s.name = d.name;
    s.ua = d.ua;
    s.user_login = d.diff_user != 0;
    s.account = d.account;
    s.password_unreadable =
        s.user_login && platform::UnprotectSecret(d.password, s.password) != platform::kSecretOk;
    s.pki_dir = services.pki_dir;
    return s;
}

// Enough room in a monitored item's queue for the changes of one publishing interval at up to
// 100 changes a second, so a value changing faster than the group publishes loses none.
uint32_t QueueSizeFor(double publishing_ms) {
    // Worked examples: 1000 ms gives ceil(100) = 100, 250 ms gives 25, and 5 ms gives ceil(0.5) =
    // 1. 5000 ms gives 500, which is clamped to 100.
    return static_cast<uint32_t>(std::clamp(std::ceil(publishing_ms / 10.0), 1.0, 100.0));
}

// Casts the client's context back to the link, which is valid only where that context was set to
// this CUaLinkThread.
CUaLinkThread* LinkOf(UA_Client* client) {
    return static_cast<CUaLinkThread*>(UA_Client_getContext(client));
}

// The stack hands out no notification (the link sends the Publish requests), but its records of
// the subscriptions and items want these callbacks.
void DataChangeCallback(UA_Client* client, UA_UInt32, void* sub_context, UA_UInt32,
                        void* mon_context, UA_DataValue* value) {
    // CreateSubscriptions passes the group as the subscription context and the item as the
    // monitored-item context. A call lacking either, or lacking a value, is ignored.
    if (sub_context == nullptr || mon_context == nullptr || value == nullptr) return;
    LinkOf(client)->OnDataChange(*static_cast<UaLinkGroup*>(sub_context),
                                 *static_cast<UaLinkItem*>(mon_context), *value);
}

}  // namespace

// SettingsOf reads `services` before it is moved into services_, which relies on settings_ being
// declared before services_.
CUaLinkThread::CUaLinkThread(CDbDevice& device, LinkServices services)
    : settings_(SettingsOf(device, services)), services_(std::move(services)) {
    // Made on the main thread while the device's configuration is still, so it is copied here.
    for (auto& g : device.groups) {
        auto* db_group = static_cast<CDbGroup*>(g.get());
        auto group = std::make_unique<UaLinkGroup>();
        group->group = db_group;
        group->name = db_group->name;
        // An update rate of zero or less falls back to a 1000 ms publishing interval.
        group->publishing_ms = db_group->update_rate > 0 ? db_group->update_rate : 1000;
        group->deadband = db_group->deadband;
        for (auto& t : db_group->tags) {
            auto* tag = static_cast<CDbTag*>(t.get());
            // Tags with no item id, or without kTagActive, get no item at all, so they are never
            // monitored, read or marked bad.
            if (tag->item_id.empty() || !(tag->flags & kTagActive)) continue;
            auto item = std::make_unique<UaLinkItem>();
            item->tag = tag;
            item->item_id = tag->item_id;
            item->requested_type = tag->requested_type;
            item->sampling_ms = 0;  // every change the server sees, queued until published
            item->queue_size = QueueSizeFor(group->publishing_ms);
            // Initialised so that ResolveItems and the destructor can always clear it.
            UA_NodeId_init(&item->node);
            group->items.push_back(std::move(item));
        }
        groups_.push_back(std::move(group));
    }
}

// The thread lambda holds a shared_ptr, so the last reference may be dropped on the link thread
// itself. Joining there would deadlock, so the thread is detached instead.
CUaLinkThread::~CUaLinkThread() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Each item owns its parsed node id, which is freed here.
    for (auto& group : groups_)
        for (auto& item : group->items) UA_NodeId_clear(&item->node);
}

// ---- thread ----

std::shared_ptr<CUaLinkThread> CUaLinkThread::Start(CDbDevice& device, LinkServices services) {
    // The lambda's copy of the shared_ptr keeps the link alive until ThreadMain returns, even
    // after the caller lets go or calls Abandon.
    auto link = std::make_shared<CUaLinkThread>(device, std::move(services));
    link->thread_ = std::thread([self = link] { self->ThreadMain(); });
    return link;
}

// With ms = 0 this only reads quit_ under wake_mu_. Otherwise it sleeps until Stop or Abandon sets
// quit_, or until the time runs out.
bool CUaLinkThread::WaitQuit(int ms) {
    std::unique_lock lock(wake_mu_);
    wake_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return quit_; });
    return quit_;
}

void CUaLinkThread::ThreadMain() {
    using Clock = std::chrono::steady_clock;
    LogDevice(FormatText("Start... %s", settings_.ua.endpoint_url.c_str()));
    // Both deadlines start at now, so the first connection attempt and the first status refresh
    // happen at once.
    auto next_attempt = Clock::now();
    auto next_status = Clock::now();
    while (!WaitQuit(0)) {
        if (client_ == nullptr) {
            // Writes keep being taken while no session exists.
            TakeWrites();  // answered as failed while there is no session
            const auto now = Clock::now();
            if (now < next_attempt) {
                // The wait is capped at 100 ms so that writes are still taken while waiting out
                // the back-off. The +1 lets the wait pass next_attempt: 40 ms remaining waits 41
                // ms, while 2500 ms remaining waits 100.
                WaitQuit(static_cast<int>(std::min<int64_t>(
                    100, std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt - now)
                                 .count() +
                             1)));
                continue;
            }
            Connect();
            if (client_ == nullptr) {
                // The delay is logged before doubling, so attempts are 1, 2, 4, 8 and 16 s apart.
                // After that, 32000 is capped to kUaLastRetryMs, giving 30 s.
                next_attempt = Clock::now() + std::chrono::milliseconds(retry_ms_);
                LogDevice(FormatText("Reconnect in %d s", retry_ms_ / 1000));
                retry_ms_ = std::min(retry_ms_ * 2, kUaLastRetryMs);
            } else {
                // A successful connection resets the back-off, so the first reconnect after a
                // later loss waits 1 s.
                retry_ms_ = kUaFirstRetryMs;
            }
            PublishGroupStates();
            continue;
        }
        // Processes network traffic for up to kUaIterateMs. The callbacks it fires fill the
        // batches that the following steps hand over.
        UA_Client_run_iterate(client_, kUaIterateMs);
        FillGaps();
        FlushBatch();
        TakeAcks();
        TakeWrites();
        UA_SecureChannelState channel;
        UA_SessionState session;
        UA_StatusCode status = UA_STATUSCODE_GOOD;
        UA_Client_getState(client_, &channel, &session, &status);
        // Only an activated session counts as up; the stack may reactivate one on its own.
        const bool up = session == UA_SESSIONSTATE_ACTIVATED;
        if (up != connected_.load()) {
            connected_ = up;
            LogDevice(up ? "Session active again" : "Connection lost, reconnecting ...");
            // Restarting the Publish timer on every up/down change keeps PublishSilent from
            // counting time spent before the change.
            last_publish_ = static_cast<uint64_t>(UA_DateTime_nowMonotonic());
        }
        if (up) TopUpPublish();
        // Silence is only judged while Publish requests are outstanding, since no answer can come
        // otherwise.
        if (up && publish_outstanding_ > 0 && PublishSilent()) {
            LogDevice("Server sends no notification or keep-alive");
            session_lost_ = true;
        }
        // A bad client status, or session_lost_ set by a callback or by the silence check, ends
        // the client while keeping the server-side subscriptions. retry_ms_ is not doubled here.
        if (status != UA_STATUSCODE_GOOD || session_lost_) {
            // The server may still hold the subscriptions: the next session takes them over.
            Disconnect(status != UA_STATUSCODE_GOOD ? UaStatusText(status)
                                                    : std::string("session or subscription lost"),
                       true);
            next_attempt = Clock::now() + std::chrono::milliseconds(retry_ms_);
            LogDevice(FormatText("Reconnect in %d s", retry_ms_ / 1000));
        }
        if (Clock::now() >= next_status) {
            next_status = Clock::now() + std::chrono::seconds(1);
            PublishGroupStates();
        }
    }
    // On quit the session is closed together with its subscriptions.
    if (client_ != nullptr) Disconnect("stop", false);
    // Acknowledgements and writes still queued are taken once more after the client is gone.
    TakeAcks();
    TakeWrites();
    LogDevice("Stopped.");
    // ended_ is set under end_mu_ as the very last step; Stop and Abandon read it to decide
    // whether to join.
    std::lock_guard lock(end_mu_);
    ended_ = true;
    end_cv_.notify_all();
}

bool CUaLinkThread::Stop(int timeout_ms) {
    // stopping_ is set first, so OnDataChange and HandOver stop passing values while the loop
    // winds down.
    stopping_ = true;
    {
        std::lock_guard lock(wake_mu_);
        quit_ = true;
    }
    wake_cv_.notify_all();
    std::unique_lock lock(end_mu_);
    // On timeout this returns false without joining; the thread keeps running and still owns its
    // reference to the link.
    if (!end_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; }))
        return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

// Like Stop but does not wait. Once orphaned_ is set under model_mu_, WithModel no longer runs, so
// HandOver never touches the updates queue after this returns. A HandOver already inside the lock
// finishes first.
void CUaLinkThread::Abandon() {
    stopping_ = true;
    {
        std::lock_guard lock(wake_mu_);
        quit_ = true;
    }
    wake_cv_.notify_all();
    {
        std::lock_guard lock(model_mu_);
        orphaned_ = true;
    }
    // A thread that has not yet ended is detached; its own shared_ptr keeps the object alive until
    // it returns.
    if (!thread_.joinable()) return;
    bool ended;
    {
        std::lock_guard lock(end_mu_);
        ended = ended_;
    }
    if (ended)
        thread_.join();
    else
        thread_.detach();  // the thread holds the link until its end
}

// ---- connection ----

void CUaLinkThread::Connect() {
    UA_ClientConfig config;
    // The config is zeroed before Configure fills it, and it is cleared on each early return
    // before a client exists.
    std::memset(&config, 0, sizeof config);
    if (!Configure(config)) {
        UA_ClientConfig_clear(&config);
        return;
    }
    // The server certificate is checked only when security is used.
    if (settings_.ua.security_mode != kUaSecurityNone && !CheckServerCertificate(config)) {
        UA_ClientConfig_clear(&config);
        return;
    }
    client_ = UA_Client_newWithConfig(&config);
    if (client_ == nullptr) {
        UA_ClientConfig_clear(&config);
        return;
    }
    const UA_StatusCode status = UA_Client_connect(client_, settings_.ua.endpoint_url.c_str());
    if (status != UA_STATUSCODE_GOOD) {
        LogDevice(FormatText("Connect %s failed: %s", settings_.ua.endpoint_url.c_str(),
                             UaStatusText(status).c_str()));
        // Failures that point at the identity token get an extra log line naming the account.
        if (status == UA_STATUSCODE_BADUSERACCESSDENIED ||
            status == UA_STATUSCODE_BADIDENTITYTOKENREJECTED ||
            status == UA_STATUSCODE_BADIDENTITYTOKENINVALID)
            LogDevice(FormatText("Login of user \"%s\" refused: check the account and password",
                                 settings_.account.c_str()));
        // Leaving client_ null makes ThreadMain schedule the next attempt with the back-off.
        UA_Client_delete(client_);
        client_ = nullptr;
        return;
    }
    // Per-session state starts fresh. The gap and hold state is reset too, because sequence
    // tracking restarts with the new session.
    session_lost_ = false;
    created_items_ = 0;
    publish_outstanding_ = 0;
    publish_target_ = kUaPublishRequests;
    publish_acks_.clear();
    publish_trouble_logged_ = false;
    last_publish_ = static_cast<uint64_t>(UA_DateTime_nowMonotonic());
    gaps_.clear();
    holding_ = false;
    held_.reset();
    held_events_.clear();
    LogDevice(FormatText("Connected to %s", settings_.ua.endpoint_url.c_str()));
    // The limits come first because CreateSubscriptions and GeneralInterrogation chunk by them.
    // The node ids must be resolved before any subscription or read uses them.
    ReadOperationLimits();
    ResolveItems();
    TransferSubscriptions();
    // What was queued for the transferred subscriptions goes out before anything newer: no
    // Publish request has been sent on this session yet.
    FillGaps();
    // Recorded before CreateSubscriptions, so only groups that were not transferred get their
    // present values read.
    std::vector<UaLinkGroup*> made;
    for (auto& group : groups_)
        if (group->subscription_id == 0) made.push_back(group.get());
    // The event item is made only when no event subscription survived. On any failure the session
    // is closed and every subscription forgotten, so the next attempt makes them all anew.
    if (!CreateSubscriptions() || (event_subscription_ == 0 && !CreateEventItem())) {
        Disconnect("subscriptions could not be made", false);
        return;
    }
    // A transferred subscription sends its items' present values itself.
    for (UaLinkGroup* group : made) GeneralInterrogation(*group);
    // The count and connected_ change only after every step has succeeded.
    connections_.fetch_add(1);
    connected_ = true;
    LogDevice("Connect Completed.");
}

void CUaLinkThread::Disconnect(const std::string& why, bool keep_subscriptions) {
    if (client_ == nullptr) return;
    // Values already gathered go out before the batch that marks the tags bad.
    FlushBatch();
    LogDevice(FormatText("Disconnect: %s", why.c_str()));
    connected_ = false;
    // Closing only the channel leaves the session, and so its subscriptions, to the server
    // until their lifetime ends; closing the session deletes them.
    if (keep_subscriptions) UA_Client_disconnectSecureChannel(client_);
    UA_Client_disconnect(client_);
    UA_Client_delete(client_);
    client_ = nullptr;
    // Publish requests and acknowledgements belong to the client being deleted and are dropped.
    publish_outstanding_ = 0;
    publish_acks_.clear();
    if (!keep_subscriptions) ForgetSubscriptions();
    // Every tag of the device loses its source: bad, not connected.
    auto batch = std::make_unique<ChangeBatch>();
    const uint64_t now = static_cast<uint64_t>(UA_DateTime_now());
    for (auto& group : groups_) {
        for (auto& item : group->items) {
            // Items that never received a value are skipped. The others repeat their last value
            // with not-connected quality, stamped with the current time. While stopping, HandOver
            // drops this batch.
            if (!item->has_value) continue;
            batch->Add(group->group, item->tag, item->last,
                       UaStatusToQuality(UA_STATUSCODE_BADNOTCONNECTED), now);
        }
    }
    HandOver(std::move(batch), kOpcDataChange);
    PublishGroupStates();
}

void CUaLinkThread::ReadOperationLimits() {
    const struct {
        UA_UInt32 id;
        uint32_t* limit;
    } limits[] = {
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD, &max_read_},
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERWRITE, &max_write_},
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXMONITOREDITEMSPERCALL,
         &max_monitored_},
    };
    for (const auto& l : limits) {
        *l.limit = kUaDefaultChunk;
        UA_Variant v;
        UA_Variant_init(&v);
        if (UA_Client_readValueAttribute(client_, UA_NODEID_NUMERIC(0, l.id), &v) ==
                UA_STATUSCODE_GOOD &&
            UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_UINT32])) {
            const UA_UInt32 n = *static_cast<UA_UInt32*>(v.data);
            if (n > 0) *l.limit = std::min<uint32_t>(n, kUaDefaultChunk);  // 0: no limit stated
        }
        UA_Variant_clear(&v);
    }
}

void CUaLinkThread::ReadNamespaces(std::vector<std::string>& out) {
    // The list stays empty when the read fails or the value is not a String array.
    out.clear();
    UA_Variant v;
    UA_Variant_init(&v);
    if (UA_Client_readValueAttribute(client_, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY),
                                     &v) == UA_STATUSCODE_GOOD &&
        v.type == &UA_TYPES[UA_TYPES_STRING]) {
        const auto* names = static_cast<const UA_String*>(v.data);
        for (size_t i = 0; i < v.arrayLength; ++i)
            out.emplace_back(reinterpret_cast<const char*>(names[i].data), names[i].length);
    }
    UA_Variant_clear(&v);
}

void CUaLinkThread::ResolveItems() {
    // Namespace indexes may move when the server restarts: "nsu=" texts are resolved anew.
    std::vector<std::string> namespaces;
    ReadNamespaces(namespaces);
    for (auto& group : groups_) {
        for (auto& item : group->items) {
            // The previous node id is cleared before parsing, so a reconnection does not leak it.
            UA_NodeId_clear(&item->node);
            const int r = ParseNodeIdText(item->item_id, namespaces, item->node);
            item->resolved = r == kUaNodeIdOk;
            // Unresolved items get no monitored item and are left out of reads.
            if (!item->resolved)
                LogDevice(FormatText(
                    "Item %s: %s", item->item_id.c_str(),
                    r == kUaNodeIdUnknownNamespace ? "unknown namespace" : "not a NodeId"));
        }
    }
}

void CUaLinkThread::ForgetSubscriptions() {
    // Zeroing the ids makes CreateSubscriptions and Connect make the subscriptions anew.
    event_subscription_ = 0;
    event_last_seq_ = 0;
    for (auto& group : groups_) ForgetGroupSubscription(*group);
}

void CUaLinkThread::ForgetGroupSubscription(UaLinkGroup& group) {
    group.subscription_id = 0;
    group.last_seq = 0;
    // Clearing by_handle and monitored_id leaves no item counted in PublishGroupStates until it is
    // created again.
    group.by_handle.clear();
    for (auto& item : group.items) item->monitored_id = 0;
}

bool CUaLinkThread::CreateSubscriptions() {
    for (auto& group : groups_) {
        // A nonzero id means the subscription was taken over from the previous session.
        if (group->subscription_id != 0) continue;  // transferred
        LogDevice(FormatText("Add Group: %s ...", group->name.c_str()));
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = group->publishing_ms;
        UA_CreateSubscriptionResponse response =
            UA_Client_Subscriptions_create(client_, request, group.get(), nullptr, nullptr);
        const UA_StatusCode status = response.responseHeader.serviceResult;
        group->subscription_id = response.subscriptionId;
        group->last_seq = 0;
        // The keep-alive period is the revised interval times the revised count: for example, 500
        // ms × 20 = 10000 ms.
        group->keepalive_ms =
            response.revisedPublishingInterval * response.revisedMaxKeepAliveCount;
        UA_CreateSubscriptionResponse_clear(&response);
        if (status != UA_STATUSCODE_GOOD) {
            LogDevice(FormatText("Add Remote OPCGroup: %s Failed. %s", group->name.c_str(),
                                 UaStatusText(status).c_str()));
            // One failed subscription stops the whole pass; Connect then disconnects.
            return false;
        }
        std::vector<UaLinkItem*> items;
        for (auto& item : group->items)
            if (item->resolved) items.push_back(item.get());
        size_t added = 0;
        // Items are created in chunks of at most max_monitored_: 2500 items with a limit of 1000
        // go as 1000, 1000 and 500.
        for (size_t first = 0; first < items.size(); first += max_monitored_) {
            const size_t n = std::min<size_t>(max_monitored_, items.size() - first);
            std::vector<UA_MonitoredItemCreateRequest> create(n);
            std::vector<void*> contexts(n);
            std::vector<UA_Client_DataChangeNotificationCallback> callbacks(n, DataChangeCallback);
            std::vector<UA_Client_DeleteMonitoredItemCallback> deletes(n, nullptr);
            // One filter serves every request of the chunk. NODELETE leaves it on the stack, where
            // it must outlive the create call below. It is attached only when a deadband is set.
            UA_DataChangeFilter filter;
            UA_DataChangeFilter_init(&filter);
            filter.trigger = UA_DATACHANGETRIGGER_STATUSVALUE;
            filter.deadbandType = UA_DEADBANDTYPE_PERCENT;
            filter.deadbandValue = group->deadband;
            for (size_t k = 0; k < n; ++k) {
                UaLinkItem& item = *items[first + k];
                create[k] = UA_MonitoredItemCreateRequest_default(item.node);
                create[k].requestedParameters.samplingInterval = item.sampling_ms;
                create[k].requestedParameters.queueSize = item.queue_size;
                // When the queue overflows, the oldest changes are dropped so that the newest
                // value is kept.
                create[k].requestedParameters.discardOldest = true;
                if (group->deadband > 0) {
                    create[k].requestedParameters.filter.encoding =
                        UA_EXTENSIONOBJECT_DECODED_NODELETE;
                    create[k].requestedParameters.filter.content.decoded.type =
                        &UA_TYPES[UA_TYPES_DATACHANGEFILTER];
                    create[k].requestedParameters.filter.content.decoded.data = &filter;
                }
                contexts[k] = &item;
            }
            UA_CreateMonitoredItemsRequest mr;
            UA_CreateMonitoredItemsRequest_init(&mr);
            mr.subscriptionId = group->subscription_id;
            mr.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
            mr.itemsToCreate = create.data();
            mr.itemsToCreateSize = n;
            UA_CreateMonitoredItemsResponse mresp = UA_Client_MonitoredItems_createDataChanges(
                client_, mr, contexts.data(), callbacks.data(), deletes.data());
            // The stack numbers the items a client asks for 1, 2, ... in request order; the
            // number places a republished value, whose notification carries only that.
            const uint32_t base = created_items_;
            // Advanced before the service result is checked, so handles keep counting every item
            // asked for on this client. For example, a first chunk of 3 gets handles 1 to 3, and a
            // next chunk of 2 gets 4 and 5.
            created_items_ += static_cast<uint32_t>(n);
            if (mresp.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
                LogDevice(FormatText("Add Items Error. %s",
                                     UaStatusText(mresp.responseHeader.serviceResult).c_str()));
                UA_CreateMonitoredItemsResponse_clear(&mresp);
                return false;
            }
            for (size_t k = 0; k < mresp.resultsSize && k < n; ++k) {
                UaLinkItem& item = *items[first + k];
                item.client_handle = base + static_cast<uint32_t>(k) + 1;
                const UA_StatusCode s = mresp.results[k].statusCode;
                if (s == UA_STATUSCODE_GOOD) {
                    item.monitored_id = mresp.results[k].monitoredItemId;
                    group->by_handle[item.client_handle] = &item;
                    ++added;
                } else {
                    LogDevice(FormatText("Add Item %s failed: %s", item.item_id.c_str(),
                                         UaStatusText(s).c_str()));
                }
            }
            UA_CreateMonitoredItemsResponse_clear(&mresp);
        }
        LogDevice(FormatText("Add %d Items.  Added:%d", static_cast<int>(items.size()),
                             static_cast<int>(added)));
    }
    return true;
}

void CUaLinkThread::GeneralInterrogation(UaLinkGroup& group) {
    std::vector<UaLinkItem*> items;
    for (auto& item : group.items)
        if (item->resolved) items.push_back(item.get());
    for (size_t first = 0; first < items.size(); first += max_read_) {
        const size_t n = std::min<size_t>(max_read_, items.size() - first);
        std::vector<UA_ReadValueId> ids(n);
        for (size_t k = 0; k < n; ++k) {
            UA_ReadValueId_init(&ids[k]);
            ids[k].nodeId = items[first + k]->node;
            ids[k].attributeId = UA_ATTRIBUTEID_VALUE;
        }
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = ids.data();
        request.nodesToReadSize = n;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response = UA_Client_Service_read(client_, request);
        if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD) {
            // Flushing first leaves pending_ holding only what this read produces, so it is handed
            // over as a read-complete batch rather than a data change.
            FlushBatch();
            for (size_t k = 0; k < response.resultsSize && k < n; ++k)
                OnDataChange(group, *items[first + k], response.results[k]);
            if (pending_ && !pending_->empty()) {
                const size_t values = pending_->size();
                if (HandOver(std::move(pending_), kOpcReadComplete)) {
                    // The counters move only when HandOver accepted the batch.
                    read_callbacks_.fetch_add(1, std::memory_order_relaxed);
                    read_values_.fetch_add(values, std::memory_order_relaxed);
                }
            }
        } else {
            LogDevice(FormatText("Failed to Read Group %s Items (%s)", group.name.c_str(),
                                 UaStatusText(response.responseHeader.serviceResult).c_str()));
        }
        UA_ReadResponse_clear(&response);
    }
}

// ---- values ----

void CUaLinkThread::OnDataChange(UaLinkGroup& group, UaLinkItem& item, const UA_DataValue& dv) {
    // While stopping, values are dropped, including reads that are still in progress.
    if (stopping_) return;
    if (!pending_) pending_ = std::make_unique<ChangeBatch>();
    // A status alone keeps the last value.
    if (dv.hasValue) {
        UaVariantToValue(dv.value, item.last);
        item.has_value = true;
        // The type is kept only for scalar values, for use by writes.
        if (dv.value.type != nullptr && UA_Variant_isScalar(&dv.value)) item.type = dv.value.type;
    }
    const UA_StatusCode status = dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD;
    // UA times count 100 ns from 1601 like the OPC file times the tag keeps.
    const uint64_t time = static_cast<uint64_t>(dv.hasSourceTimestamp   ? dv.sourceTimestamp
                                                : dv.hasServerTimestamp ? dv.serverTimestamp
                                                                        : UA_DateTime_now());
    // A value gets exactly one route, tried in this order: the refill from a Republish, the hold
    // after a gap, then the normal pending batch.
    if (refilling_ && refill_) {
        refill_->Add(group.group, item.tag, item.last, UaStatusToQuality(status), time);
        return;
    }
    if (holding_) {
        if (!held_) held_ = std::make_unique<ChangeBatch>();
        held_->Add(group.group, item.tag, item.last, UaStatusToQuality(status), time);
        return;
    }
    pending_->Add(group.group, item.tag, item.last, UaStatusToQuality(status), time);
}

void CUaLinkThread::FlushBatch() {
    if (!pending_ || pending_->empty()) return;
    const size_t values = pending_->size();
    if (HandOver(std::move(pending_), kOpcDataChange)) {
        data_callbacks_.fetch_add(1, std::memory_order_relaxed);
        data_values_.fetch_add(values, std::memory_order_relaxed);
    }
    // pending_ is null afterwards whether or not the hand-over took the batch.
    pending_.reset();
}

bool CUaLinkThread::HandOver(std::unique_ptr<ChangeBatch> batch, uint64_t code) {
    // The batch is dropped when it is empty, when stopping, when there is no updates queue, or
    // when the link is orphaned.
    if (!batch || batch->empty() || stopping_ || !services_.updates) return false;
    // The push and the message happen under model_mu_, so Abandon cannot orphan the link between
    // them.
    return WithModel([&] {
        services_.updates->Push(std::move(batch));
        PostMain(code);
    });
}

void CUaLinkThread::PostMain(uint64_t code) {
    // An injected post_main replaces the default main-thread message.
    if (services_.post_main)
        services_.post_main(kMsgOpc, code, 0);
    else
        PostMainMessage(kMsgOpc, code, 0);
}

void CUaLinkThread::OnSubscriptionLost(uint32_t subscription_id) {
    // These callbacks only set session_lost_; ThreadMain disconnects after the iteration that saw
    // it.
    if (subscription_id == 0 || client_ == nullptr) return;
    LogDevice(FormatText("Subscription %u lost", subscription_id));
    session_lost_ = true;
}

void CUaLinkThread::OnInactive() {
    if (client_ == nullptr) return;
    LogDevice("Server does not answer the keep-alive");
    session_lost_ = true;
}

// ---- status ----

void CUaLinkThread::LogDevice(const std::string& text) {
    // Each line is queued on log_queue_ together with the device's name.
    LinkLog(&log_queue_, settings_.name, text);
}

LinkCounters CUaLinkThread::Counters() const {
    // Each counter is loaded separately, so the four may come from slightly different moments.
    return LinkCounters{data_callbacks_.load(), data_values_.load(), read_callbacks_.load(),
                        read_values_.load()};
}

std::vector<LinkGroupState> CUaLinkThread::GroupStates() const {
    std::lock_guard lock(group_states_mu_);
    return group_states_;
}

void CUaLinkThread::PublishGroupStates() {
    // The states are built on the link thread and swapped in under group_states_mu_. GroupStates
    // on other threads returns a copy.
    std::vector<LinkGroupState> states;
    states.reserve(groups_.size());
    const bool up = connected_.load();
    for (const auto& group : groups_) {
        LinkGroupState s;
        s.connection_point = up && group->subscription_id != 0;  // the subscription
        s.item_mgt = up;                                         // the session
        for (const auto& item : group->items) s.items += item->monitored_id != 0 ? 1 : 0;
        states.push_back(s);
    }
    std::lock_guard lock(group_states_mu_);
    group_states_ = std::move(states);
}

}  // namespace kestrel
