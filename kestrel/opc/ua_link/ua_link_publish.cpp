// The Publish exchange of the link's session. The link sends the Publish requests itself (the
// stack's own publishing is off) because only then does it see every notification message with
// its sequence number: a gap is fetched again before what followed it is applied, a message
// seen twice is applied once, and after a lost session the link knows which of the messages the
// server still keeps for a transferred subscription it has not applied yet. The stack cannot
// take over transferred subscriptions itself: it forgets its records of them with the session
// and offers no call to record one it did not create.
#include <open62541/client.h>

#include <algorithm>

#include "common/format.h"
#include "kestrel/opc/ua_link/ua_link_thread.h"
#include "kestrel/opc/ua_link/ua_value.h"
#include "kestrel/tagdb/change_batch.h"

namespace kestrel {

namespace {

// More missing messages than this are not a gap but a numbering that started again.
constexpr uint32_t kUaMaxGap = 1000;
// Beyond the longest keep-alive period, before a silent server is given up.
constexpr double kUaSilenceMarginMs = 10000;

void PublishDone(UA_Client* client, void*, UA_UInt32, void* response) {
    static_cast<CUaLinkThread*>(UA_Client_getContext(client))
        ->OnPublish(*static_cast<const UA_PublishResponse*>(response));
}

}  // namespace

bool CUaLinkThread::HasSubscriptions() const {
    if (event_subscription_ != 0) return true;
    return std::any_of(groups_.begin(), groups_.end(),
                       [](const auto& g) { return g->subscription_id != 0; });
}

uint32_t* CUaLinkThread::LastSeqOf(uint32_t subscription_id) {
    if (subscription_id == 0) return nullptr;
    if (subscription_id == event_subscription_) return &event_last_seq_;
    for (auto& group : groups_)
        if (group->subscription_id == subscription_id) return &group->last_seq;
    return nullptr;
}

bool CUaLinkThread::PublishSilent() const {
    double longest = event_subscription_ != 0 ? event_keepalive_ms_ : 0;
    for (const auto& group : groups_)
        if (group->subscription_id != 0) longest = std::max(longest, group->keepalive_ms);
    const auto limit = static_cast<uint64_t>((longest + kUaSilenceMarginMs) * UA_DATETIME_MSEC);
    return static_cast<uint64_t>(UA_DateTime_nowMonotonic()) > last_publish_ + limit;
}

void CUaLinkThread::TopUpPublish() {
    if (client_ == nullptr || !HasSubscriptions()) return;
    while (publish_outstanding_ < publish_target_) {
        UA_PublishRequest request;
        UA_PublishRequest_init(&request);
        request.requestHeader.timeoutHint = kUaPublishTimeoutMs;
        // Sent at once by the call, so the request may point into the link's own list.
        request.subscriptionAcknowledgements = publish_acks_.data();
        request.subscriptionAcknowledgementsSize = publish_acks_.size();
        const UA_StatusCode sent = __UA_Client_AsyncService(
            client_, &request, &UA_TYPES[UA_TYPES_PUBLISHREQUEST], PublishDone,
            &UA_TYPES[UA_TYPES_PUBLISHRESPONSE], nullptr, nullptr);
        if (sent != UA_STATUSCODE_GOOD) {
            NotePublishTrouble("Publish request not sent", sent);
            return;
        }
        publish_acks_.clear();
        ++publish_outstanding_;
    }
}

void CUaLinkThread::OnPublish(const UA_PublishResponse& response) {
    if (publish_outstanding_ > 0) --publish_outstanding_;
    const UA_StatusCode result = response.responseHeader.serviceResult;
    if (result == UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS) {
        if (publish_target_ > 1) --publish_target_;
        return;
    }
    // A closed channel or session answers the requests left waiting; the session's state says
    // what follows.
    if (result != UA_STATUSCODE_GOOD) {
        if (connected_.load() && result != UA_STATUSCODE_BADNOSUBSCRIPTION)
            NotePublishTrouble("Publish answered", result);
        return;
    }
    last_publish_ = static_cast<uint64_t>(UA_DateTime_nowMonotonic());
    const uint32_t sub = response.subscriptionId;
    uint32_t* last = LastSeqOf(sub);
    if (last == nullptr) return;  // a subscription of the link no more
    const UA_NotificationMessage& message = response.notificationMessage;
    const uint32_t seq = message.sequenceNumber;
    if (message.notificationDataSize == 0) {
        // A keep-alive carries the number the next message will have.
        if (*last != 0 && seq > *last + 1) {
            NoteGap(sub, *last + 1, seq);
            *last = seq - 1;
        }
        return;
    }
    publish_acks_.push_back(UA_SubscriptionAcknowledgement{sub, seq});
    if (*last != 0 && seq <= *last && *last - seq < kUaMaxGap) return;  // applied already
    if (*last != 0 && seq > *last + 1) NoteGap(sub, *last + 1, seq);
    *last = seq;
    ApplyNotification(sub, message);
}

void CUaLinkThread::NotePublishTrouble(const char* what, UA_StatusCode status) {
    if (publish_trouble_logged_) return;  // once a connection: it repeats every turn
    publish_trouble_logged_ = true;
    LogDevice(FormatText("%s: %s", what, UaStatusText(status).c_str()));
}

void CUaLinkThread::NoteGap(uint32_t subscription_id, uint32_t first, uint32_t end) {
    if (end - first > kUaMaxGap) {
        lost_.fetch_add(end - first);
        LogDevice(FormatText("Notifications %u..%u of subscription %u lost", first, end - 1,
                             subscription_id));
        return;
    }
    FlushBatch();
    gaps_.push_back(Gap{first, end, subscription_id});
    holding_ = true;
}

void CUaLinkThread::TransferSubscriptions() {
    std::vector<UA_UInt32> ids;
    for (auto& group : groups_)
        if (group->subscription_id != 0) ids.push_back(group->subscription_id);
    if (event_subscription_ != 0) ids.push_back(event_subscription_);
    if (ids.empty()) return;
    UA_TransferSubscriptionsRequest request;
    UA_TransferSubscriptionsRequest_init(&request);
    request.subscriptionIds = ids.data();
    request.subscriptionIdsSize = ids.size();
    request.sendInitialValues = true;
    UA_TransferSubscriptionsResponse response;
    UA_TransferSubscriptionsResponse_init(&response);
    __UA_Client_Service(client_, &request, &UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSREQUEST],
                        &response, &UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSRESPONSE]);
    for (size_t k = 0; k < ids.size(); ++k) {
        const uint32_t sub = ids[k];
        UaLinkGroup* group = nullptr;
        for (auto& g : groups_)
            if (g->subscription_id == sub) group = g.get();
        const std::string name = group != nullptr ? group->name : std::string("(events)");
        UA_StatusCode status = response.responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD)
            status = k < response.resultsSize ? response.results[k].statusCode
                                              : UA_STATUSCODE_BADUNEXPECTEDERROR;
        if (status != UA_STATUSCODE_GOOD) {
            LogDevice(FormatText("Transfer Group: %s failed: %s", name.c_str(),
                                 UaStatusText(status).c_str()));
            if (group != nullptr) {
                ForgetGroupSubscription(*group);
            } else {
                event_subscription_ = 0;
                event_last_seq_ = 0;
            }
            continue;
        }
        transferred_.fetch_add(1);
        // The messages the server still keeps: those after the last one applied are fetched
        // again in order, the others only acknowledged.
        const UA_TransferResult& r = response.results[k];
        uint32_t* last = LastSeqOf(sub);
        uint32_t newest = *last;
        for (size_t i = 0; i < r.availableSequenceNumbersSize; ++i) {
            const uint32_t seq = r.availableSequenceNumbers[i];
            if (*last != 0 && seq <= *last)
                publish_acks_.push_back(UA_SubscriptionAcknowledgement{sub, seq});
            else
                newest = std::max(newest, seq);
        }
        uint32_t first = *last + 1;
        if (*last == 0) {  // nothing applied yet: everything kept is new
            first = newest + 1;
            for (size_t i = 0; i < r.availableSequenceNumbersSize; ++i)
                first = std::min(first, r.availableSequenceNumbers[i]);
        }
        LogDevice(FormatText("Transfer Group: %s OK, %u notifications to fetch again", name.c_str(),
                             newest >= first ? newest - first + 1 : 0));
        if (newest >= first) NoteGap(sub, first, newest + 1);
        *last = std::max(*last, newest);
    }
    UA_TransferSubscriptionsResponse_clear(&response);
}

void CUaLinkThread::FillGaps() {
    if (gaps_.empty()) return;
    // While the Republish calls wait, newer notifications arrive (and may show new gaps): those
    // stay held, the refetched ones go before them.
    refill_ = std::make_unique<ChangeBatch>();
    for (int round = 0; round < 8 && !gaps_.empty(); ++round) {
        std::vector<Gap> gaps;
        gaps.swap(gaps_);
        for (const Gap& gap : gaps) {
            for (uint32_t seq = gap.first; seq < gap.end; ++seq) Republish(gap.subscription, seq);
            LogDevice(FormatText("Republish %u..%u of subscription %u", gap.first, gap.end - 1,
                                 gap.subscription));
        }
    }
    holding_ = false;
    pending_ = std::move(refill_);
    FlushBatch();
    pending_ = std::move(held_);
    FlushBatch();
    std::vector<COPCEventRecord> events;
    events.swap(held_events_);
    for (COPCEventRecord& r : events) HandEvent(std::move(r));
}

void CUaLinkThread::Republish(uint32_t subscription_id, uint32_t seq) {
    UA_RepublishRequest request;
    UA_RepublishRequest_init(&request);
    request.subscriptionId = subscription_id;
    request.retransmitSequenceNumber = seq;
    UA_RepublishResponse response;
    UA_RepublishResponse_init(&response);
    if (subscription_id != 0 && client_ != nullptr)
        __UA_Client_Service(client_, &request, &UA_TYPES[UA_TYPES_REPUBLISHREQUEST], &response,
                            &UA_TYPES[UA_TYPES_REPUBLISHRESPONSE]);
    else
        response.responseHeader.serviceResult = UA_STATUSCODE_BADMESSAGENOTAVAILABLE;
    if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD) {
        refilling_ = true;
        ApplyNotification(subscription_id, response.notificationMessage);
        refilling_ = false;
        republished_.fetch_add(1);
        publish_acks_.push_back(UA_SubscriptionAcknowledgement{subscription_id, seq});
    } else {
        lost_.fetch_add(1);
        LogDevice(FormatText("Notification %u of subscription %u lost: %s", seq, subscription_id,
                             UaStatusText(response.responseHeader.serviceResult).c_str()));
    }
    UA_RepublishResponse_clear(&response);
}

void CUaLinkThread::ApplyNotification(uint32_t subscription_id,
                                      const UA_NotificationMessage& message) {
    UaLinkGroup* group = nullptr;
    for (auto& g : groups_)
        if (g->subscription_id == subscription_id) group = g.get();
    for (size_t i = 0; i < message.notificationDataSize; ++i) {
        const UA_ExtensionObject& data = message.notificationData[i];
        if (data.encoding < UA_EXTENSIONOBJECT_DECODED) continue;
        const UA_DataType* type = data.content.decoded.type;
        if (type == &UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION] && group != nullptr) {
            const auto* n =
                static_cast<const UA_DataChangeNotification*>(data.content.decoded.data);
            for (size_t k = 0; k < n->monitoredItemsSize; ++k) {
                const UA_MonitoredItemNotification& m = n->monitoredItems[k];
                const auto it = group->by_handle.find(m.clientHandle);
                if (it != group->by_handle.end()) OnDataChange(*group, *it->second, m.value);
            }
        } else if (type == &UA_TYPES[UA_TYPES_EVENTNOTIFICATIONLIST] &&
                   subscription_id == event_subscription_) {
            const auto* n = static_cast<const UA_EventNotificationList*>(data.content.decoded.data);
            for (size_t k = 0; k < n->eventsSize; ++k)
                OnEvent(subscription_id, n->events[k].eventFieldsSize, n->events[k].eventFields);
        } else if (type == &UA_TYPES[UA_TYPES_STATUSCHANGENOTIFICATION]) {
            const auto* n =
                static_cast<const UA_StatusChangeNotification*>(data.content.decoded.data);
            // A good status tells of the subscription's transfer (some servers send it to the
            // session that took it over); a bad one of its end.
            if (UA_StatusCode_isBad(n->status)) OnSubscriptionLost(subscription_id);
        }
    }
}

}  // namespace kestrel
