/*
 * Builds the texts the MQTT channel sends and reads: topic names expanded from a template, a
 * stable client id, JSON payloads of value changes, and the parse of a write command and its
 * answer. Every change object is written by WriteChange, which uses WriteValue, QualityName and
 * SourceTimeText, so ChangesPayload and ChangeSize produce the same bytes for a change. Nothing
 * here keeps state between calls.
 */
#include "kestrel/channels/mqtt/mq_payload.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "common/time_parts.h"

namespace kestrel {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Str(JsonWriter& w, std::string_view s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Writes only the number or text that matches the kind. Any other kind becomes JSON null, and so
// does a NaN or infinite real, since JSON has no literal for those.
void WriteValue(JsonWriter& w, const Value& v) {
    switch (v.kind) {
        case kValueInt32:
            w.Int(v.number.i32);
            break;
        case kValueInt64:
            w.Int64(v.number.i64);
            break;
        case kValueFloat64:
            if (std::isfinite(v.number.f64))
                w.Double(v.number.f64);
            else
                w.Null();
            break;
        case kValueText:
            Str(w, v.text);
            break;
        default:
            w.Null();
            break;
    }
}

// The keys are always written in the order tag, v, q, ts. ChangeSize writes this same object, so a
// change here alters both the payload and the size used to split it.
void WriteChange(JsonWriter& w, const MqttChange& c) {
    w.StartObject();
    w.Key("tag");
    Str(w, c.tag);
    w.Key("v");
    WriteValue(w, c.value);
    w.Key("q");
    w.String(QualityName(c.value.quality));
    w.Key("ts");
    Str(w, SourceTimeText(c.value));
    w.EndObject();
}

// '+' and '#' are MQTT wildcards, and NUL cannot appear in a topic. Every other byte passes
// unchanged, '/' included.
char SafeTopicChar(char c) {
    return c == '+' || c == '#' || c == '\0' ? '_' : c;
}

}  // namespace

std::string ExpandTopic(std::string_view pattern, const TopicFields& f) {
    std::string out;
    out.reserve(pattern.size() + 32);
    const struct {
        std::string_view key;
        std::string_view value;
    } fields[] = {
        {"{client}", f.client}, {"{device}", f.device}, {"{group}", f.group}, {"{tag}", f.tag}};
    // Scans left to right, trying the four keys in turn at each position. A match copies the
    // field's value, itself filtered through SafeTopicChar, and skips the key. For example,
    // "{client}/{device}" with device "a+b" gives "<client>/a_b". An unknown brace text such as
    // "{x}" is copied literally.
    for (size_t i = 0; i < pattern.size();) {
        bool replaced = false;
        for (const auto& field : fields) {
            if (pattern.substr(i, field.key.size()) == field.key) {
                for (const char c : field.value) out.push_back(SafeTopicChar(c));
                i += field.key.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(SafeTopicChar(pattern[i++]));
    }
    return out;
}

bool TopicHasTagField(std::string_view pattern) {
    return pattern.find("{tag}") != std::string_view::npos;
}

std::string DefaultClientId(std::string_view machine_id, std::string_view home,
                            std::string_view channel_name) {
    // FNV-1a: stable across builds and library versions, unlike std::hash.
    uint64_t h = 14695981039346656037ull;
    // Each string is folded in byte by byte, then a fixed separator byte is mixed in so the
    // boundary between the machine id and the home counts.
    auto mix = [&h](std::string_view s) {
        for (const char c : s) {
            h ^= static_cast<uint8_t>(c);
            h *= 1099511628211ull;
        }
        h ^= 0xFF;  // separator: ("ab","c") and ("a","bc") differ
        h *= 1099511628211ull;
    };
    mix(machine_id);
    mix(home);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    std::string id = "kestrel-";
    id += hex;
    id += '-';
    for (const char c : channel_name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        id.push_back(plain ? c : '_');
    }
    return id;
}

// If the file is missing, the stream fails, getline reads nothing and the result is empty. getline
// already drops the newline; the loop strips trailing spaces and carriage returns.
std::string ReadMachineId() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\r')) id.pop_back();
    return id;
}

const char* QualityName(uint8_t quality) {
    switch (quality) {
        case kQualityGood:
            return "good";
        case kQualityBad:
            return "bad";
        case kQualityUncertain:
            return "uncertain";
        default:
            return "none";
    }
}

std::string SourceTimeText(const TagValue& value) {
    // Zero seconds and zero milliseconds mean no time was set, so the field is the empty string. A
    // time that UnixToUtcParts cannot break down also yields an empty string.
    if (value.time_sec == 0 && value.time_ms == 0) return {};
    // The seconds are already on the tag's local clock: broken down without a zone.
    TimeParts p{};
    if (!UnixToUtcParts(value.time_sec, value.time_ms, p)) return {};
    char buf[40];
    // The milliseconds come from the value itself, not from the broken-down parts; time_ms 7
    // prints as ".007".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second, static_cast<int>(value.time_ms));
    return buf;
}

std::string ChangesPayload(std::string_view client, const MqttChange* changes, size_t count) {
    rapidjson::StringBuffer buf;
    JsonWriter w(buf);
    w.StartObject();
    w.Key("gw");
    Str(w, client);
    w.Key("values");
    w.StartArray();
    for (size_t i = 0; i < count; ++i) WriteChange(w, changes[i]);
    w.EndArray();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

// Writes the change alone and adds one byte for the comma that would separate it from its
// neighbour. Summing these over a message therefore overestimates by at most one byte.
size_t ChangeSize(const MqttChange& change) {
    rapidjson::StringBuffer buf;
    JsonWriter w(buf);
    WriteChange(w, change);
    return buf.GetSize() + 1;  // the comma
}

// Checks run in order and stop at the first failure: not a UTF-8 object gives -1, no string tag
// -2, no value -3, and a value of any other JSON type -4. command.tag is already filled when -3 or
// -4 is returned.
int ParseCommand(std::string_view payload, MqttCommand& command, std::string& error) {
    rapidjson::Document doc;
    // Texts are echoed in the answer and the log: only valid UTF-8 gets that far.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(payload.data(), payload.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "payload is not a UTF-8 JSON object";
        return -1;
    }
    const auto tag = doc.FindMember("tag");
    if (tag == doc.MemberEnd() || !tag->value.IsString()) {
        error = "no field: tag";
        return -2;
    }
    command.tag.assign(tag->value.GetString(), tag->value.GetStringLength());
    const auto value = doc.FindMember("value");
    if (value == doc.MemberEnd()) {
        error = "no field: value";
        return -3;
    }
    const rapidjson::Value& v = value->value;
    // Tries the narrowest type first. 5 becomes Int32, 3000000000 Int64, and 2.5 or an integer
    // beyond the int64 range Float64. true becomes Int32 1. null, arrays and objects fall through
    // to -4.
    if (v.IsInt()) {
        command.value = Value::Int32(v.GetInt());
    } else if (v.IsInt64()) {
        command.value = Value::Int64(v.GetInt64());
    } else if (v.IsNumber()) {
        command.value = Value::Float64(v.GetDouble());
    } else if (v.IsBool()) {
        command.value = Value::Int32(v.GetBool() ? 1 : 0);
    } else if (v.IsString()) {
        command.value = Value::Text(std::string(v.GetString(), v.GetStringLength()));
    } else {
        error = "value is neither a number nor a text";
        return -4;
    }
    return 0;
}

std::string CommandAnswer(std::string_view tag, int32_t result, std::string_view text) {
    rapidjson::StringBuffer buf;
    JsonWriter w(buf);
    w.StartObject();
    w.Key("tag");
    Str(w, tag);
    w.Key("result");
    w.Int(result);
    w.Key("text");
    Str(w, text);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace kestrel
