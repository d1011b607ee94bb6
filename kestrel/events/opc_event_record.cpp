/*
 * Converts OPC file times into the record's time forms and writes a record as compact JSON with
 * rapidjson. MakeEventTime derives the local parts, milliseconds and seconds from one conversion
 * of the file time. event_json reads only those derived forms, through TimeStampText and JsonMs,
 * so a record's times must be filled by MakeEventTime before it is serialised.
 */
#include "kestrel/events/opc_event_record.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kestrel/tagdb/time_convert.h"

namespace kestrel {

EventTime MakeEventTime(uint64_t file_time) {
    EventTime t;
    t.file_time = file_time;
    // A zero file time means no time, and every derived form stays zero.
    if (file_time == 0) return t;
    int64_t utc_seconds = 0;
    uint16_t ms = 0;
    // A failed conversion keeps only the file time. Seconds stay 0, which JsonMs writes as 0.
    if (FileTimeToUnix(file_time, utc_seconds, ms) != 0) return t;
    t.milliseconds = ms;
    UnixToLocalParts(utc_seconds, ms, t.local);
    TimeParts utc;
    UnixToUtcParts(utc_seconds, ms, utc);
    // The UTC calendar fields are read with a bias of 0, so the value follows UTC whatever the
    // local zone is. For 2024-03-05 06:07:08.009 UTC the test expects 1709618828, which JsonMs
    // turns into 1709618828009.
    t.seconds = CalendarToBiasedSeconds(utc, 0);
    return t;
}

namespace {
// Milliseconds since 1970 for the JSON text; 0 for a time without a valid calendar form.
int64_t JsonMs(const EventTime& t) {
    return t.seconds == 0 ? 0 : t.seconds * 1000 + t.milliseconds;
}
}  // namespace

std::string event_json(const COPCEventRecord& r) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    const auto text = [&w](const std::string& s) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    // With no active time, "active_time" is written as an empty text and "utc_active" as 0, rather
    // than formatting the zeroed local parts.
    const bool has_active = r.active_time.file_time != 0;
    w.StartObject();
    w.Key("unit");
    text(r.unit);
    w.Key("progid");
    text(r.progid);
    w.Key("elst");
    w.StartArray();
    w.StartObject();
    w.Key("changemask");
    w.Uint(r.change_mask);
    w.Key("NewState");
    w.Uint(r.new_state);
    w.Key("source");
    text(r.source);
    w.Key("time");
    text(TimeStampText(r.time.local));
    w.Key("utc_tm");
    w.Int64(JsonMs(r.time));
    w.Key("msg");
    text(r.message);
    w.Key("event_type");
    w.Int(r.event_type);
    w.Key("event_category");
    w.Int(r.event_category);
    w.Key("severity");
    w.Int(r.severity);
    w.Key("condi_name");
    text(r.condition_name);
    w.Key("sub_condi_name");
    text(r.sub_condition_name);
    w.Key("quality");
    w.Uint(r.quality);
    w.Key("ack_required");
    w.Bool(r.ack_required);
    w.Key("active_time");
    text(has_active ? TimeStampText(r.active_time.local) : std::string());
    w.Key("utc_active");
    w.Int64(has_active ? JsonMs(r.active_time) : 0);
    // Unsigned, as the server hands it out and as "/event" and the push bodies carry it: a
    // client that acknowledges by cookie must see one number for one event.
    w.Key("cookie");
    w.Uint(r.cookie);
    w.Key("actor_id");
    text(r.actor_id);
    w.Key("attributes");
    w.StartArray();
    for (const std::string& a : r.attributes) text(a);
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace kestrel
