/*
 * Encodes and decodes Sparkplug B payloads with protobuf-c. NamedMetric, BdSeq and SetValue fill
 * plain protobuf-c metric structs, then Pack points a payload at them and serializes it into a
 * string. The structs borrow their names and texts from the caller's strings, so each payload is
 * packed within the same call, while those strings are still alive. IsRebirthRequest goes the
 * other way: it unpacks an incoming payload and frees it before returning.
 */
#include "kestrel/channels/mqtt/mq_sparkplug.h"

#include <sparkplug_b.pb-c.h>

#include <cstring>
#include <vector>

namespace kestrel {

namespace {

using Metric = Sparkplug__Payload__Metric;

// Sets both the data type and which union member holds the value. A kind with no mapping is sent
// as a null double. The text case stores a pointer into v.text, not a copy.
void SetValue(Metric& m, const Value& v) {
    switch (v.kind) {
        case kValueInt32:
            m.datatype = kSpInt32;
            m.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
            m.int_value = static_cast<uint32_t>(v.number.i32);  // two's complement, as specified
            break;
        case kValueInt64:
            m.datatype = kSpInt64;
            m.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            m.long_value = static_cast<uint64_t>(v.number.i64);
            break;
        case kValueFloat64:
            m.datatype = kSpDouble;
            m.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
            m.double_value = v.number.f64;
            break;
        case kValueText:
            m.datatype = kSpString;
            m.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            m.string_value = const_cast<char*>(v.text.c_str());
            break;
        default:
            m.datatype = kSpDouble;
            m.has_is_null = true;
            m.is_null = true;
            break;
    }
    m.has_datatype = true;
}

// The payload holds pointers into `metrics`, so the vector must not grow between building the
// pointers and packing. The output string is sized with get_packed_size first, then filled in
// place.
std::string Pack(uint64_t timestamp_ms, std::vector<Metric>& metrics) {
    std::vector<Metric*> pointers;
    for (Metric& m : metrics) pointers.push_back(&m);
    Sparkplug__Payload payload = SPARKPLUG__PAYLOAD__INIT;
    payload.has_timestamp = true;
    payload.timestamp = timestamp_ms;
    payload.n_metrics = pointers.size();
    payload.metrics = pointers.data();
    std::string out(sparkplug__payload__get_packed_size(&payload), '\0');
    sparkplug__payload__pack(&payload, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

Metric NamedMetric(const char* name, uint64_t timestamp_ms) {
    Metric m = SPARKPLUG__PAYLOAD__METRIC__INIT;
    m.name = const_cast<char*>(name);
    m.has_timestamp = true;
    m.timestamp = timestamp_ms;
    return m;
}

Metric BdSeq(uint64_t timestamp_ms, uint64_t bd_seq) {
    Metric m = NamedMetric("bdSeq", timestamp_ms);
    m.has_datatype = true;
    m.datatype = kSpUInt64;
    m.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
    m.long_value = bd_seq;
    return m;
}

}  // namespace

std::string SparkplugData(uint64_t timestamp_ms, const MqttChange* changes, size_t count,
                          bool historical) {
    std::vector<Metric> metrics(count);
    for (size_t i = 0; i < count; ++i) {
        const TagValue& v = changes[i].value;
        Metric& m = metrics[i];
        // The metric name points into the change's tag. With time_sec 1000 and time_ms 250, the
        // metric time becomes 1000250; with time_sec 0, it keeps the publish time.
        m = NamedMetric(changes[i].tag.c_str(), timestamp_ms);
        // The source time where the value has one (its local clock, as the JSON form carries).
        if (v.time_sec != 0) m.timestamp = static_cast<uint64_t>(v.time_sec) * 1000u + v.time_ms;
        SetValue(m, v);
        if (historical) {
            m.has_is_historical = true;
            m.is_historical = true;
        }
    }
    return Pack(timestamp_ms, metrics);
}

// Estimated, not encoded: a fixed 32 bytes plus the name and text lengths. For example, tag
// "d.g.t" with a numeric value gives 37.
size_t SparkplugMetricSize(const MqttChange& change) {
    // Name, time, type, flags and tags of the fields, the value (a text at its length).
    return change.tag.size() + change.value.text.size() + 32;
}

// Varint examples: seq 300 appends 0x18, 0xAC, 0x02. seq 0 appends 0x18, 0x00, because the
// do-while always writes at least one byte.
std::string WithSeq(std::string payload, uint64_t seq) {
    payload.push_back(static_cast<char>(0x18));  // field 3, varint
    do {
        uint8_t byte = seq & 0x7F;
        seq >>= 7;
        if (seq != 0) byte |= 0x80;
        payload.push_back(static_cast<char>(byte));
    } while (seq != 0);
    return payload;
}

// bdSeq comes first, and the rebirth control is sent as false. Both metrics carry the birth
// timestamp.
std::string SparkplugNodeBirth(uint64_t timestamp_ms, uint64_t bd_seq) {
    std::vector<Metric> metrics{BdSeq(timestamp_ms, bd_seq),
                                NamedMetric(kSpRebirthMetric, timestamp_ms)};
    Metric& rebirth = metrics[1];
    rebirth.has_datatype = true;
    rebirth.datatype = kSpBoolean;
    rebirth.value_case = SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
    rebirth.boolean_value = false;
    return Pack(timestamp_ms, metrics);
}

std::string SparkplugNodeDeath(uint64_t timestamp_ms, uint64_t bd_seq) {
    std::vector<Metric> metrics{BdSeq(timestamp_ms, bd_seq)};
    return Pack(timestamp_ms, metrics);
}

// A payload that protobuf-c cannot unpack counts as no request. Every metric is checked, so a
// rebirth control set to true anywhere in the list is enough. The unpacked payload is freed before
// returning in that case as well.
bool IsRebirthRequest(const void* data, size_t length) {
    Sparkplug__Payload* payload =
        sparkplug__payload__unpack(nullptr, length, static_cast<const uint8_t*>(data));
    if (payload == nullptr) return false;
    bool rebirth = false;
    for (size_t i = 0; i < payload->n_metrics; ++i) {
        const Metric* m = payload->metrics[i];
        if (m->name != nullptr && std::strcmp(m->name, kSpRebirthMetric) == 0 &&
            m->value_case == SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE && m->boolean_value)
            rebirth = true;
    }
    sparkplug__payload__free_unpacked(payload, nullptr);
    return rebirth;
}

}  // namespace kestrel
