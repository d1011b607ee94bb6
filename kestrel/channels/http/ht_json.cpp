/*
 * Builds the JSON texts of the HTTP channel with a rapidjson writer. Two shared helpers write one
 * tag object (name, item, times, quality, kind and value) and one event object. Server answers
 * wrap these in a head with code and message; push bodies carry a numeric "type", 0 for values and
 * 1 for events. Each public function makes its own JsonOut and returns the finished text, so the
 * calls share no state.
 */
#include "kestrel/channels/http/ht_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

#include "common/text_codec.h"
#include "common/time_parts.h"

namespace kestrel {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passed to SetMaxDecimalPlaces, so 0.123456 is written as 0.1234.
constexpr int kMaxDecimals = 4;

// A writer whose doubles stop at 4 decimal places.
struct JsonOut {
    rapidjson::StringBuffer buffer;
    Writer w{buffer};
    JsonOut() { w.SetMaxDecimalPlaces(kMaxDecimals); }
    // GetSize supplies the length, so the text is taken at its exact size.
    std::string Text() const { return std::string(buffer.GetString(), buffer.GetSize()); }
};

// Texts echoed from a request (uuid, device, tag, value) may hold any bytes; an answer must stay
// valid JSON, so invalid UTF-8 is replaced.
void Text(Writer& w, std::string_view s) {
    if (IsValidUtf8(s)) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        return;
    }
    const std::string valid = ToValidUtf8(s);
    w.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void Member(Writer& w, const char* key, std::string_view s) {
    w.Key(key);
    Text(w, s);
}

// JSON has no NaN or infinity; such a value is written as null rather than breaking the text.
void Number(Writer& w, double v) {
    if (std::isfinite(v))
        w.Double(v);
    else
        w.Null();
}

// One CTxTag with the given value; the push form starts with the device name ("src").
void WriteTagObject(Writer& w, const CTxTag& tx, const TagValue& v, bool with_source) {
    w.StartObject();
    if (with_source) {
        const auto* device = tx.owner_record;
        // A tag with no device still writes "src", as an empty string, so every push object has
        // the key.
        Member(w, "src", device != nullptr ? std::string_view(device->name) : std::string_view());
    }
    Member(w, "name", tx.name);
    Member(w, "item", tx.item_id);
    w.Key("ts");
    // The times are widened to 64 bits before multiplying. For example, time_sec 1000 and time_ms
    // 250 give 1000250.
    w.Int64(static_cast<int64_t>(v.time_sec) * 1000 + v.time_ms);
    Member(w, "tss", TimeStampText(v.time_sec, v.time_ms));
    w.Key("q");
    w.Uint(v.quality);
    w.Key("vt");
    w.Uint(v.kind);
    // Only these four kinds write "val". For any other kind the object ends after "vt".
    switch (v.kind) {
        case kValueInt32:
            w.Key("val");
            w.Int(v.number.i32);
            break;
        case kValueFloat64:
            w.Key("val");
            Number(w, v.number.f64);
            break;
        case kValueText:
            Member(w, "val", v.text);
            break;
        case kValueInt64:
            w.Key("val");
            w.Int64(v.number.i64);
            break;
        default:
            break;
    }
    w.EndObject();
}

// Event times in milliseconds since 1970; 0 when the time had no valid calendar form.
int64_t EventMs(const EventTime& t) {
    // Seconds of 0 mean no valid time and give 0. Otherwise, for example, 12 s and 345 ms give
    // 12345.
    return t.seconds == 0 ? 0 : t.seconds * 1000 + t.milliseconds;
}

void WriteEventObject(Writer& w, const COPCEventRecord& r) {
    w.StartObject();
    Member(w, "unit", r.unit);
    Member(w, "progid", r.progid);
    w.Key("changemask");
    w.Uint(r.change_mask);
    w.Key("NewState");
    w.Uint(r.new_state);
    Member(w, "source", r.source);
    Member(w, "time", TimeStampText(r.time.local));
    w.Key("utc_tm");
    w.Int64(EventMs(r.time));
    Member(w, "msg", r.message);
    w.Key("event_type");
    w.Int(r.event_type);
    w.Key("event_category");
    w.Int(r.event_category);
    w.Key("severity");
    w.Int(r.severity);
    Member(w, "condi_name", r.condition_name);
    Member(w, "sub_condi_name", r.sub_condition_name);
    w.Key("quality");
    w.Uint(r.quality);
    w.Key("ack_required");
    // The flag is written as the number 1 or 0, not as a JSON boolean.
    w.Int(r.ack_required ? 1 : 0);
    Member(w, "active_time",
           r.active_time.file_time == 0 ? std::string() : TimeStampText(r.active_time.local));
    w.Key("cookie");
    w.Uint(r.cookie);
    Member(w, "actor_id", r.actor_id);
    w.Key("attributes");
    w.StartArray();
    for (const std::string& a : r.attributes) Text(w, a);
    w.EndArray();
    w.EndObject();
}

template <typename Events>
void WriteEventArray(Writer& w, const char* key, const Events& events) {
    w.Key(key);
    w.StartArray();
    // Serves both the deque of stored events and a push batch's vector; the record behind each
    // EventRef is written.
    for (const EventRef& e : events) WriteEventObject(w, *e.record);
    w.EndArray();
}

// {"code":0,"error":"","msg":"success","data":{ -- the head of the device and event answers.
void StartSuccess(Writer& w) {
    // This leaves two objects open, the answer and its "data", so each caller ends with two
    // EndObject calls.
    w.StartObject();
    w.Key("code");
    w.Int(0);
    Member(w, "error", "");
    Member(w, "msg", "success");
    w.Key("data");
    w.StartObject();
}

// {"code":0,"err":"","msg":"ok", -- the head of both "/set" answers.
void StartSetAnswer(Writer& w) {
    w.StartObject();
    w.Key("code");
    w.Int(0);
    Member(w, "err", "");
    Member(w, "msg", "ok");
}

}  // namespace

std::string ErrorAnswer(std::string_view msg) {
    JsonOut out;
    out.w.StartObject();
    out.w.Key("code");
    out.w.Int(-1);
    Member(out.w, "err", "Exception");
    Member(out.w, "msg", msg);
    out.w.EndObject();
    return out.Text();
}

std::string SetAcceptedAnswer() {
    JsonOut out;
    StartSetAnswer(out.w);
    // Here "data" is the string "success", whereas SetResultAnswer makes it an object.
    Member(out.w, "data", "success");
    out.w.EndObject();
    return out.Text();
}

std::string DeviceAnswer(const HttpDevice& device) {
    JsonOut out;
    Writer& w = out.w;
    StartSuccess(w);
    w.Key("devices");
    w.StartArray();
    // The array always holds just this one device.
    w.StartObject();
    Member(w, "name", device.name);
    w.Key("rts");
    w.StartArray();
    for (const auto& tx : device.tags) WriteTagObject(w, *tx, tx->last, false);
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndObject();
    return out.Text();
}

std::string EventAnswer(const std::deque<EventRef>& events) {
    JsonOut out;
    StartSuccess(out.w);
    WriteEventArray(out.w, "events", events);
    out.w.EndObject();
    out.w.EndObject();
    return out.Text();
}

std::string SetResultAnswer(const std::vector<SetResult>& results) {
    JsonOut out;
    Writer& w = out.w;
    StartSetAnswer(w);
    w.Key("data");
    w.StartObject();
    w.Key("result_list");
    w.StartArray();
    for (const SetResult& r : results) {
        w.StartObject();
        Member(w, "uuid", r.uuid);
        Member(w, "device", r.device);
        Member(w, "tag", r.tag);
        Member(w, "wr_val", r.written);
        w.Key("rsn");
        w.Int(r.code);
        Member(w, "rss", r.text);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndObject();
    return out.Text();
}

std::string ValueBody(const std::vector<TagValue>& values) {
    JsonOut out;
    Writer& w = out.w;
    w.StartObject();
    w.Key("type");
    w.Int(0);
    w.Key("asdu_list");
    w.StartArray();
    for (const TagValue& v : values) {
        // A value with no owning CTxTag is skipped, since the object needs the tag's name and
        // device.
        if (v.owner != nullptr) WriteTagObject(w, *v.owner, v, true);
    }
    w.EndArray();
    w.EndObject();
    return out.Text();
}

std::string EventBody(const std::vector<EventRef>& events) {
    JsonOut out;
    out.w.StartObject();
    out.w.Key("type");
    out.w.Int(1);
    WriteEventArray(out.w, "event_list", events);
    out.w.EndObject();
    return out.Text();
}

}  // namespace kestrel
