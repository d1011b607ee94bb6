#pragma once
// The JSON texts of the HTTP channel: the answers of its server and the bodies its push client
// posts. Pure functions over the channel's records; numbers carry at most 4 decimal places.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/channels/http/ht_records.h"

namespace kestrel {

// {"code":-1,"err":"Exception","msg":msg}
std::string ErrorAnswer(std::string_view msg);
// The answer of an accepted asynchronous "/set".
std::string SetAcceptedAnswer();
// "devices" with the one device and the last value of each of its tags, in bind order.
std::string DeviceAnswer(const HttpDevice& device);
// "events", oldest first.
std::string EventAnswer(const std::deque<EventRef>& events);
// "result_list" in command order.
std::string SetResultAnswer(const std::vector<SetResult>& results);

// Push bodies: {"type":0,"asdu_list":[...]} with each copy as queued, and
// {"type":1,"event_list":[...]}.
std::string ValueBody(const std::vector<TagValue>& values);
std::string EventBody(const std::vector<EventRef>& events);

}  // namespace kestrel
