// Sparkplug B payloads of the MQTT channel (protobuf through protobuf-c): data, births, the death
// certificate, and reading a rebirth request. The sequence number is added when a message is
// sent, so buffered messages take the number of the session that sends them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrel/channels/mqtt/mq_payload.h"

namespace kestrel {

// Sparkplug data types used here.
constexpr uint32_t kSpInt32 = 3;
constexpr uint32_t kSpInt64 = 4;
constexpr uint32_t kSpUInt64 = 8;
constexpr uint32_t kSpDouble = 10;
constexpr uint32_t kSpBoolean = 11;
constexpr uint32_t kSpString = 12;

constexpr const char* kSpNamespace = "spBv1.0";
constexpr const char* kSpRebirthMetric = "Node Control/Rebirth";

// A payload without "seq": one metric per change (name, value, data type, source time; a value of
// no kind is null). `historical` marks every metric as such (data kept while offline).
std::string SparkplugData(uint64_t timestamp_ms, const MqttChange* changes, size_t count,
                          bool historical);
// The size one more metric adds, to split at the maximum message size.
size_t SparkplugMetricSize(const MqttChange& change);
// Appends the "seq" field to an encoded payload (a later field of a message is valid protobuf).
std::string WithSeq(std::string payload, uint64_t seq);
// NBIRTH metrics: "bdSeq" and the rebirth control (false); NDEATH: "bdSeq" alone.
std::string SparkplugNodeBirth(uint64_t timestamp_ms, uint64_t bd_seq);
std::string SparkplugNodeDeath(uint64_t timestamp_ms, uint64_t bd_seq);
// True when the payload of an NCMD holds the rebirth control set to true.
bool IsRebirthRequest(const void* data, size_t length);

}  // namespace kestrel
