#pragma once
// COPCEventRecord: one alarm or event received from an OPC AE server, with the compact JSON
// text the northbound interfaces carry. Texts are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "common/time_parts.h"

namespace kestrel {

// A time of an event in the forms the record keeps.
struct EventTime {
    uint64_t file_time = 0;  // as received: UTC, 100-ns ticks since 1601; 0 = none
    TimeParts local;         // on the local clock, with milliseconds
    int64_t seconds = 0;     // UTC calendar fields read as local time without daylight saving
    uint16_t milliseconds = 0;
};

// Fills every form of `file_time`. Seconds stay 0 for a time whose year lies outside 1900..2038.
EventTime MakeEventTime(uint64_t file_time);

struct COPCEventRecord {
    uint16_t change_mask = 0;
    uint16_t new_state = 0;
    std::string source;
    EventTime time;
    std::string message;
    int32_t event_type = 0;
    int32_t event_category = 0;
    int32_t severity = 0;
    std::string condition_name;
    std::string sub_condition_name;
    uint16_t quality = 0;
    uint16_t reserved = 0;
    bool ack_required = false;
    EventTime active_time;  // derived forms only when the file time is not 0
    uint32_t cookie = 0;
    uint32_t attribute_count = 0;
    std::string actor_id;
    std::vector<std::string> attributes;
    std::string unit;    // the device name
    std::string progid;  // the AE ProgID of an independent AE server, else the DA ProgID
    std::string json;    // event_json, filled when the record is handed over
    std::string device;
};

// The record as one compact JSON object: "unit", "progid" and "elst" holding one object with the
// event's members.
std::string event_json(const COPCEventRecord& record);

}  // namespace kestrel
