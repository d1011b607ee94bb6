#pragma once
// Reading the body of a "/set" request: the commands and the wait options, with the member
// reading rules of the interface (a missing member reads as 0 or empty text). Pure functions
// over bytes, so the parser is fuzzed on its own.
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct SetCommand {
    std::string uuid;    // "tagidx%d" with the command's index when missing or empty
    std::string device;  // as received
    std::string tag;     // as received (UTF-8)
    bool has_val = false;
    std::string val;  // the "val" member as text
    int32_t vt = 0;
    int32_t rsp = 0;  // 1 when "sync" is 1
};

struct SetRequest {
    static constexpr int32_t kMinWait = 1;
    static constexpr int32_t kMaxWait = 10;
    bool sync = false;
    int32_t wait_sec = kMinWait;  // "sync_to" clamped to 1..10
    std::vector<SetCommand> commands;
};

// Results of ParseSetBody.
constexpr int32_t kSetParsed = 0;
constexpr int32_t kSetNoPayload = -1;     // empty or not JSON
constexpr int32_t kSetNoCommands = -2;    // not an object, or no "cmds"
constexpr int32_t kSetCmdsNotArray = -3;  // "cmds" is not an array

int32_t ParseSetBody(std::string_view body, SetRequest& out);

// A member as a number: false 0, true 1, a text by its clamped leading integer, an integer that
// fits 32 bits as is, a real truncated toward zero; anything else (null pointer included) 0.
int32_t JsonNumberOf(const rapidjson::Value* v);
// A member as text: false "0", true "1", a 32-bit integer "%d", a real "%.5f", a text as is;
// anything else "".
std::string JsonTextOf(const rapidjson::Value* v);

}  // namespace kestrel
