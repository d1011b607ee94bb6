// Alarms and conditions: one event monitored item on the Server object, its fields turned into
// the same records A&E events make, handed to the event store; a condition that asks for an
// acknowledgement is acknowledged through its Acknowledge method, as the DA link acknowledges.
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>

#include "common/format.h"
#include "common/time_parts.h"
#include "kestrel/core/messages.h"
#include "kestrel/events/event_store.h"
#include "kestrel/opc/ua_link/ua_link_thread.h"
#include "kestrel/opc/ua_link/ua_value.h"

namespace kestrel {

namespace {

// The fields each event carries, in this order.
enum EventField : size_t {
    kFieldEventId,
    kFieldSourceName,
    kFieldMessage,
    kFieldSeverity,
    kFieldTime,
    kFieldConditionName,
    kFieldAckedState,
    kFieldActiveState,
    kFieldConditionId,
    // Sizes the filter's select clauses and is the fewest fields OnEvent accepts; each enumerator
    // indexes both the clauses built in CreateEventItem and the fields an event delivers, so a new
    // field goes before kFieldCount to keep the two in step.
    kFieldCount,
};

// OPC A&E event types and condition states, as A&E records carry them.
constexpr int32_t kAeSimpleEvent = 1;
constexpr int32_t kAeConditionEvent = 4;
// OnEvent ORs these bits into new_state: an active, unacknowledged condition gives 0x1|0x2 = 0x3,
// and an active, acknowledged one gives 0x7.
constexpr uint16_t kAeEnabled = 0x1;
constexpr uint16_t kAeActive = 0x2;
constexpr uint16_t kAeAcked = 0x4;

// Wanted by the stack's record of the item; the events arrive through the link's Publish.
void EventCallback(UA_Client* client, UA_UInt32 subscription_id, void*, UA_UInt32, void*,
                   size_t count, UA_Variant* fields) {
    // Configure makes the link thread the client context, so the callback only forwards the fields
    // to OnEvent; the item id and both contexts go unused.
    static_cast<CUaLinkThread*>(UA_Client_getContext(client))
        ->OnEvent(subscription_id, count, fields);
}

// Yields the text part of a LocalizedText or a plain String; an empty variant or any other type
// gives an empty string, so a missing field becomes an empty record member.
std::string TextOf(const UA_Variant& v) {
    if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT])) {
        const UA_String& s = static_cast<const UA_LocalizedText*>(v.data)->text;
        return std::string(reinterpret_cast<const char*>(s.data), s.length);
    }
    if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_STRING])) {
        const auto* s = static_cast<const UA_String*>(v.data);
        return std::string(reinterpret_cast<const char*>(s->data), s->length);
    }
    return {};
}

template <class T>
bool ScalarAs(const UA_Variant& v, int type_index, T& out) {
    if (!UA_Variant_hasScalarType(&v, &UA_TYPES[type_index])) return false;
    out = *static_cast<const T*>(v.data);
    return true;
}

// Path depth follows from the two names: no name selects the event node itself (the ConditionId
// clause), one gives a property such as "Message", and two a property's child such as
// "AckedState"/"Id". The allocated names belong to the operand and are freed when the filter is
// cleared.
void SetOperand(UA_SimpleAttributeOperand& op, UA_UInt32 type_id, const char* path1,
                const char* path2, UA_UInt32 attribute) {
    UA_SimpleAttributeOperand_init(&op);
    op.typeDefinitionId = UA_NODEID_NUMERIC(0, type_id);
    op.attributeId = attribute;
    const size_t n = path1 == nullptr ? 0 : path2 == nullptr ? 1 : 2;
    if (n == 0) return;
    op.browsePath =
        static_cast<UA_QualifiedName*>(UA_Array_new(n, &UA_TYPES[UA_TYPES_QUALIFIEDNAME]));
    op.browsePathSize = n;
    op.browsePath[0] = UA_QUALIFIEDNAME_ALLOC(0, path1);
    if (n == 2) op.browsePath[1] = UA_QUALIFIEDNAME_ALLOC(0, path2);
}

}  // namespace

bool CUaLinkThread::CreateEventItem() {
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    // The interval is in milliseconds.
    request.requestedPublishingInterval = 500;
    UA_CreateSubscriptionResponse response =
        UA_Client_Subscriptions_create(client_, request, nullptr, nullptr, nullptr);
    const UA_StatusCode status = response.responseHeader.serviceResult;
    // Kept even before the status check, since the response is cleared next.
    event_subscription_ = response.subscriptionId;
    // Zero means nothing applied yet, so OnPublish reports no gap for the first message.
    event_last_seq_ = 0;
    // Used by PublishSilent as this subscription's keep-alive period: a revised 500 ms interval
    // and a keep-alive count of 10 give 5000 ms.
    event_keepalive_ms_ = response.revisedPublishingInterval * response.revisedMaxKeepAliveCount;
    UA_CreateSubscriptionResponse_clear(&response);
    if (status != UA_STATUSCODE_GOOD) {
        LogDevice(FormatText("Event subscription failed: %s", UaStatusText(status).c_str()));
        return false;
    }
    UA_EventFilter filter;
    UA_EventFilter_init(&filter);
    filter.selectClauses = static_cast<UA_SimpleAttributeOperand*>(
        UA_Array_new(kFieldCount, &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]));
    filter.selectClausesSize = kFieldCount;
    UA_SimpleAttributeOperand* f = filter.selectClauses;
    SetOperand(f[kFieldEventId], UA_NS0ID_BASEEVENTTYPE, "EventId", nullptr, UA_ATTRIBUTEID_VALUE);
    SetOperand(f[kFieldSourceName], UA_NS0ID_BASEEVENTTYPE, "SourceName", nullptr,
               UA_ATTRIBUTEID_VALUE);
    SetOperand(f[kFieldMessage], UA_NS0ID_BASEEVENTTYPE, "Message", nullptr, UA_ATTRIBUTEID_VALUE);
    SetOperand(f[kFieldSeverity], UA_NS0ID_BASEEVENTTYPE, "Severity", nullptr,
               UA_ATTRIBUTEID_VALUE);
    SetOperand(f[kFieldTime], UA_NS0ID_BASEEVENTTYPE, "Time", nullptr, UA_ATTRIBUTEID_VALUE);
    SetOperand(f[kFieldConditionName], UA_NS0ID_CONDITIONTYPE, "ConditionName", nullptr,
               UA_ATTRIBUTEID_VALUE);
    SetOperand(f[kFieldAckedState], UA_NS0ID_ACKNOWLEDGEABLECONDITIONTYPE, "AckedState", "Id",
               UA_ATTRIBUTEID_VALUE);
    SetOperand(f[kFieldActiveState], UA_NS0ID_ALARMCONDITIONTYPE, "ActiveState", "Id",
               UA_ATTRIBUTEID_VALUE);
    // The condition itself: the object its Acknowledge method is called on.
    SetOperand(f[kFieldConditionId], UA_NS0ID_CONDITIONTYPE, nullptr, nullptr,
               UA_ATTRIBUTEID_NODEID);

    UA_MonitoredItemCreateRequest item;
    UA_MonitoredItemCreateRequest_init(&item);
    // The EventNotifier of the Server object delivers events from the whole server.
    item.itemToMonitor.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER);
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.samplingInterval = 0;
    // Up to 1000 events wait on the server between Publish answers; when the queue is full, the
    // oldest are dropped first.
    item.requestedParameters.queueSize = 1000;
    item.requestedParameters.discardOldest = true;
    item.requestedParameters.filter.encoding = UA_EXTENSIONOBJECT_DECODED;
    item.requestedParameters.filter.content.decoded.type = &UA_TYPES[UA_TYPES_EVENTFILTER];
    // The filter is a local; the call encodes it, and it is cleared just below.
    item.requestedParameters.filter.content.decoded.data = &filter;
    UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createEvent(
        client_, event_subscription_, UA_TIMESTAMPSTORETURN_BOTH, item, nullptr, EventCallback,
        nullptr);
    const UA_StatusCode s = result.statusCode;
    ++created_items_;
    UA_MonitoredItemCreateResult_clear(&result);
    UA_EventFilter_clear(&filter);
    if (s != UA_STATUSCODE_GOOD) {
        // A server without events still serves its values.
        LogDevice(
            FormatText("Events of the Server object not available: %s", UaStatusText(s).c_str()));
    }
    // Only a failed subscription returns false; a refused event item leaves the link running.
    return true;
}

void CUaLinkThread::OnEvent(uint32_t, size_t count, const UA_Variant* fields) {
    // An event with fewer fields than were selected is dropped, since each field is read by index.
    if (stopping_ || fields == nullptr || count < kFieldCount) return;
    COPCEventRecord r;
    r.source = TextOf(fields[kFieldSourceName]);
    r.message = TextOf(fields[kFieldMessage]);
    UA_UInt16 severity = 0;
    ScalarAs(fields[kFieldSeverity], UA_TYPES_UINT16, severity);
    r.severity = severity;
    UA_DateTime time = 0;
    ScalarAs(fields[kFieldTime], UA_TYPES_DATETIME, time);
    // Time is in UA DateTime units and is 0 when the field is missing.
    r.time = MakeEventTime(static_cast<uint64_t>(time));
    r.condition_name = TextOf(fields[kFieldConditionName]);
    UA_NodeId condition;
    UA_NodeId_init(&condition);
    // Plain events carry a null ConditionId, so only an event naming its condition node counts as
    // a condition.
    const bool is_condition = ScalarAs(fields[kFieldConditionId], UA_TYPES_NODEID, condition) &&
                              !UA_NodeId_isNull(&condition);
    UA_Boolean acked = true, active = false;
    const bool has_ack = ScalarAs(fields[kFieldAckedState], UA_TYPES_BOOLEAN, acked);
    ScalarAs(fields[kFieldActiveState], UA_TYPES_BOOLEAN, active);
    r.event_type = is_condition ? kAeConditionEvent : kAeSimpleEvent;
    r.new_state =
        static_cast<uint16_t>(kAeEnabled | (active ? kAeActive : 0) | (acked ? kAeAcked : 0));
    // Needs an AckedState that was actually read: a condition event whose AckedState/Id is false
    // gives ack_required true, while a condition without that field keeps acked true and needs
    // nothing.
    r.ack_required = is_condition && has_ack && !acked;
    r.active_time = r.time;
    r.quality = 0xC0;
    r.cookie = ++event_cookie_;
    LogDevice(FormatText("Recv: AckRequire:%d Cookie:%u Time:%s Src:%s Msg:%s",
                         r.ack_required ? 1 : 0, r.cookie, TimeStampText(r.time.local).c_str(),
                         r.source.c_str(), r.message.c_str()));
    // Acknowledged once the stack's iteration is over: no service call from inside a callback.
    if (r.ack_required &&
        UA_Variant_hasScalarType(&fields[kFieldEventId], &UA_TYPES[UA_TYPES_BYTESTRING])) {
        // Deep copies, because the fields belong to the notification and go after this call;
        // TakeAcks clears them.
        PendingAck ack;
        UA_ByteString_copy(static_cast<const UA_ByteString*>(fields[kFieldEventId].data),
                           &ack.event_id);
        UA_NodeId_copy(&condition, &ack.condition);
        acks_.push_back(ack);
    }
    r.unit = settings_.name;
    r.progid = settings_.ua.endpoint_url;
    r.json = event_json(r);
    r.device = settings_.name;
    // holding_ is set by NoteGap while a gap waits; FillGaps hands these events on after the
    // refetched ones.
    if (holding_ && !refilling_) {  // refetched events go out at once, before the held
        held_events_.push_back(std::move(r));
        return;
    }
    HandEvent(std::move(r));
}

void CUaLinkThread::HandEvent(COPCEventRecord record) {
    // With no event store, or while stopping, the record is dropped.
    if (!services_.events || stopping_) return;
    EventList list;
    list.push_back(std::move(record));
    // The one-record batch is added while holding the model, and then the main thread is told that
    // events arrived.
    WithModel([&] {
        services_.events->AddEventBatch(std::move(list));
        PostMain(kOpcEvents);
    });
}

void CUaLinkThread::TakeAcks() {
    std::vector<PendingAck> acks;
    // Swapping first empties acks_ before any call, so an acknowledgement queued during these
    // calls waits for the next turn.
    acks.swap(acks_);
    for (PendingAck& ack : acks) {
        if (client_ != nullptr) Acknowledge(ack.event_id, ack.condition);
        // Cleared even when there is no client, so the copies made in OnEvent are always freed.
        UA_ByteString_clear(&ack.event_id);
        UA_NodeId_clear(&ack.condition);
    }
}

void CUaLinkThread::Acknowledge(const UA_ByteString& event_id, const UA_NodeId& condition) {
    UA_Variant input[2];
    // The variants point at the caller's event id and at the local comment without copying, so
    // input is never cleared.
    UA_Variant_setScalar(&input[0], const_cast<UA_ByteString*>(&event_id),
                         &UA_TYPES[UA_TYPES_BYTESTRING]);
    UA_LocalizedText comment =
        UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>("Auto ack."));
    UA_Variant_setScalar(&input[1], &comment, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    size_t out_size = 0;
    UA_Variant* out = nullptr;
    // The Acknowledge method of AcknowledgeableConditionType is called on the condition node
    // itself, with the EventId and a comment as its two arguments.
    const UA_StatusCode s = UA_Client_call(
        client_, condition, UA_NODEID_NUMERIC(0, UA_NS0ID_ACKNOWLEDGEABLECONDITIONTYPE_ACKNOWLEDGE),
        2, input, &out_size, &out);
    UA_Array_delete(out, out_size, &UA_TYPES[UA_TYPES_VARIANT]);
    if (s == UA_STATUSCODE_GOOD)
        LogDevice("Ack Condition OK");
    else
        LogDevice(FormatText("Ack Condition Failed. %s", UaStatusText(s).c_str()));
}

}  // namespace kestrel
