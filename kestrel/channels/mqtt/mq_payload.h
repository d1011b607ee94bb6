#pragma once
// The texts of the MQTT channel: topics made from the template, the JSON payloads of value
// changes and events, and the command and response of a write. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/tagdb/tag_value.h"

namespace kestrel {

// The payload format; sent as the "schema" user property of every data message.
constexpr const char* kMqttSchemaVersion = "1";

struct TopicFields {
    std::string_view client;
    std::string_view device;
    std::string_view group;
    std::string_view tag;
};

// `pattern` with "{client}", "{device}", "{group}" and "{tag}" replaced. The MQTT wildcards '+'
// and '#' and a NUL in a name would change what the topic means: they become '_'.
std::string ExpandTopic(std::string_view pattern, const TopicFields& fields);
bool TopicHasTagField(std::string_view pattern);

// A client id for a broker: "kestrel-" + 16 hex digits of a hash of the machine id and the home,
// then "-" + the channel name with anything but [A-Za-z0-9_-] as '_'. Stable across restarts,
// different for two homes or two channels.
std::string DefaultClientId(std::string_view machine_id, std::string_view home,
                            std::string_view channel_name);
// /etc/machine-id's content (blanks trimmed); empty when it cannot be read.
std::string ReadMachineId();

// One value change as a message carries it.
struct MqttChange {
    std::string tag;  // "device.group.tag"
    TagValue value;
};

// "good", "bad", "uncertain" or "none".
const char* QualityName(uint8_t quality);
// The source time stamp "YYYY-MM-DDTHH:MM:SS.mmm" (the tag's local clock); "" when it has none.
std::string SourceTimeText(const TagValue& value);

// {"gw":client,"values":[{"tag":..,"v":..,"q":..,"ts":..},...]}; texts are JSON strings,
// numbers JSON numbers (a non-finite real is null).
std::string ChangesPayload(std::string_view client, const MqttChange* changes, size_t count);
// The size ChangesPayload adds for one more change, to split at the maximum message size.
size_t ChangeSize(const MqttChange& change);

// A write command: {"tag":"device.group.tag","value":<number or text>}.
struct MqttCommand {
    std::string tag;
    Value value;
};
// 0, or a negative code with `error` saying what is wrong.
int ParseCommand(std::string_view payload, MqttCommand& command, std::string& error);
// {"tag":..,"result":code,"text":..}
std::string CommandAnswer(std::string_view tag, int32_t result, std::string_view text);

}  // namespace kestrel
