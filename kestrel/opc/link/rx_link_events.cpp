// Alarms and events: records from OnEvent, the bounded event list, automatic acknowledgement and
// the hand-over to the application's event store.
#include <algorithm>

#include "common/format.h"
#include "common/text_codec.h"
#include "common/time_parts.h"
#include "kestrel/core/messages.h"
#include "kestrel/events/event_store.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/opc/link/value_convert.h"

namespace kestrel {

// Turns the server's alarm and event notifications into COPCEventRecord values and passes them to
// the application's event store. OnEvents converts each incoming ONEVENTSTRUCT with MakeRecord,
// logs it, queues it in events_ and posts kLinkEvents. take_events drains the whole queue at once,
// acknowledges records that require it through auto_ack, stamps device name, ProgID and JSON text,
// and hands the batch to the event store under the model lock. OnEvents and take_events do nothing
// once the link is stopping.
COPCEventRecord CRxLinkThread::MakeRecord(const ONEVENTSTRUCT& e) const {
    COPCEventRecord r;
    r.change_mask = e.wChangeMask;
    r.new_state = e.wNewState;
    r.source = Utf16ToUtf8(e.szSource);
    r.time = MakeEventTime(e.ftTime.ticks);
    r.message = Utf16ToUtf8(e.szMessage);
    r.event_type = static_cast<int32_t>(e.dwEventType);
    r.event_category = static_cast<int32_t>(e.dwEventCategory);
    r.severity = static_cast<int32_t>(e.dwSeverity);
    r.condition_name = Utf16ToUtf8(e.szConditionName);
    r.sub_condition_name = Utf16ToUtf8(e.szSubconditionName);
    r.quality = e.wQuality;
    r.reserved = e.wReserved;
    r.ack_required = e.bAckRequired != FALSE;
    r.active_time = MakeEventTime(e.ftActiveTime.ticks);
    r.cookie = e.dwCookie;
    r.attribute_count = e.dwNumEventAttrs;
    r.actor_id = Utf16ToUtf8(e.szActorID);
    // Only as many attributes as the server both declared and delivered are converted: with
    // dwNumEventAttrs 5 and three entries, three texts are kept while attribute_count still says
    // 5.
    if (e.dwNumEventAttrs > 0 && !e.pEventAttributes.empty()) {
        const size_t n = std::min<size_t>(e.dwNumEventAttrs, e.pEventAttributes.size());
        r.attributes.reserve(n);
        for (size_t i = 0; i < n; ++i) r.attributes.push_back(VariantText(e.pEventAttributes[i]));
    }
    return r;
}

void CRxLinkThread::OnEvents(DWORD count, const ONEVENTSTRUCT* events) {
    // A null array is dropped whatever the count says, so count is never used to index a null
    // pointer.
    if (stopping_ || events == nullptr) return;
    for (DWORD i = 0; i < count; ++i) {
        COPCEventRecord record = MakeRecord(events[i]);
        LogAe(FormatText("Recv:%d/%d AckRequire:%d Cookie:%u Time:%s Src:%s Msg:%s",
                         static_cast<int>(i), static_cast<int>(count), record.ack_required ? 1 : 0,
                         record.cookie, TimeStampText(record.time.local).c_str(),
                         record.source.c_str(), record.message.c_str()));
        events_.Put(std::move(record));
    }
    // Posted once per callback, after every record of the batch is queued.
    PostWork(kLinkEvents);
}

size_t CRxLinkThread::events_waiting() const {
    return events_.Size();
}

void CRxLinkThread::take_events() {
    if (stopping_) return;
    // The queue is emptied in one step, so events arriving during the work below wait for the next
    // call.
    std::deque<COPCEventRecord> taken = events_.TakeAll();
    if (taken.empty()) return;
    // An AE connection of its own reports the AE ProgID, otherwise the DA ProgID of the same
    // device.
    const std::string& progid = independent_ae_ ? settings_.ae_progid : settings_.da_progid;
    EventList list;
    list.reserve(taken.size());
    for (COPCEventRecord& record : taken) {
        // Acknowledgement happens before the hand-over and whether or not the event store is
        // present.
        if (record.ack_required) auto_ack(record);
        record.unit = settings_.name;
        record.progid = progid;
        record.json = event_json(record);
        record.device = settings_.name;
        list.push_back(std::move(record));
    }
    // Checked after the records are built and acknowledged: without an event store, or once
    // stopping, the batch is discarded here.
    if (!services_.events || stopping_) return;
    WithModel([&] {
        services_.events->AddEventBatch(std::move(list));
        PostMain(kOpcEvents);
    });
}

void CRxLinkThread::auto_ack(const COPCEventRecord& record) {
    // Without an AE server interface nothing is acknowledged or logged.
    if (!ae_server_) return;
    const std::u16string source = Utf8ToUtf16(record.source);
    const std::u16string condition = Utf8ToUtf16(record.condition_name);
    // The active time and cookie are passed back as the server sent them, since together with
    // source and condition name they identify the condition to acknowledge.
    const FILETIME active{record.active_time.file_time};
    const DWORD cookie = record.cookie;
    std::vector<HRESULT> errors;
    const HRESULT hr = ae_server_->AckCondition(1, u"Kestrel", u"Auto ack.", &source, &condition,
                                                &active, &cookie, &errors);
    if (hr != S_OK) {
        const HRESULT item = errors.empty() ? S_OK : errors[0];
        LogAe(error_text(FormatText("Add Condition Failed. RESULT:%X", static_cast<unsigned>(hr)),
                         hr));
        LogAe(error_text(FormatText("Add Condition Failed. RESULT:%X", static_cast<unsigned>(item)),
                         item));
    }
    LogAe(FormatText("Ack Condition OK(%d). Cookie:%d", hr, static_cast<int>(cookie)));
}

}  // namespace kestrel
