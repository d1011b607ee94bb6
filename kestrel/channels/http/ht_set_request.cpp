/*
 * Turns the JSON body of a "/set" request into a SetRequest. The body is parsed with rapidjson,
 * and its shape is checked top-down to give a distinct result code. Then sync, the clamped sync_to
 * and every element of "cmds" are read through JsonNumberOf and JsonTextOf. An element that is not
 * an object still becomes a command, holding only its default uuid.
 */
#include "kestrel/channels/http/ht_set_request.h"

#include <rapidjson/error/error.h>

#include <cstdio>

#include "kestrel/tagdb/number_text.h"
#include "kestrel/tagdb/value_forms.h"

namespace kestrel {

namespace {

const rapidjson::Value* MemberOf(const rapidjson::Value& object, const char* name) {
    const auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

}  // namespace

int32_t JsonNumberOf(const rapidjson::Value* v) {
    if (v == nullptr) return 0;
    if (v->IsBool()) return v->GetBool() ? 1 : 0;
    if (v->IsString()) return LeadingInt32(std::string_view(v->GetString(), v->GetStringLength()));
    // IsInt is tested before IsDouble. A JSON integer beyond 32 bits, such as 3000000000, is
    // stored by rapidjson as neither, so it reads as 0 here and as "" in JsonTextOf.
    if (v->IsInt()) return v->GetInt();
    if (v->IsDouble()) {
        const double d = v->GetDouble();
        // A real beyond the 32-bit range has no truncated form; it reads as "anything else".
        if (!(d > -2147483649.0 && d < 2147483648.0)) return 0;
        return TruncateToInt32(d);
    }
    return 0;
}

std::string JsonTextOf(const rapidjson::Value* v) {
    if (v == nullptr) return {};
    if (v->IsBool()) return v->GetBool() ? "1" : "0";
    if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
    if (v->IsInt()) return std::to_string(v->GetInt());
    if (v->IsDouble()) {
        char buf[400];  // the largest double in "%.5f" takes 316 characters
        // For example, 1.5 becomes "1.50000".
        std::snprintf(buf, sizeof buf, "%.5f", v->GetDouble());
        return buf;
    }
    return {};
}

int32_t ParseSetBody(std::string_view body, SetRequest& out) {
    // Reset first, so that every failure return leaves an empty request.
    out = SetRequest{};
    if (body.empty()) return kSetNoPayload;
    rapidjson::Document doc;
    // Iterative: a deeply nested body cannot exhaust the channel thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    // A parse error is reported like an empty body.
    if (doc.HasParseError()) return kSetNoPayload;
    // For example, the body "[1]" parses but is no object, so it gives kSetNoCommands.
    if (!doc.IsObject()) return kSetNoCommands;
    const rapidjson::Value* cmds = MemberOf(doc, "cmds");
    if (cmds == nullptr) return kSetNoCommands;
    if (!cmds->IsArray()) return kSetCmdsNotArray;

    // Only a value that reads as exactly 1 turns sync on: true and "1" do, while 2 does not.
    out.sync = JsonNumberOf(MemberOf(doc, "sync")) == 1;
    const int32_t wait = JsonNumberOf(MemberOf(doc, "sync_to"));
    // A missing sync_to reads as 0 and becomes 1; a value of 30 becomes 10.
    out.wait_sec = wait < SetRequest::kMinWait   ? SetRequest::kMinWait
                   : wait > SetRequest::kMaxWait ? SetRequest::kMaxWait
                                                 : wait;
    out.commands.reserve(cmds->Size());
    for (rapidjson::SizeType i = 0; i < cmds->Size(); ++i) {
        const rapidjson::Value& c = (*cmds)[i];
        SetCommand cmd;
        if (c.IsObject()) {
            cmd.uuid = JsonTextOf(MemberOf(c, "uuid"));
            cmd.device = JsonTextOf(MemberOf(c, "device"));
            cmd.tag = JsonTextOf(MemberOf(c, "tag"));
            const rapidjson::Value* val = MemberOf(c, "val");
            // "val": null still counts as present, and its text is then empty.
            cmd.has_val = val != nullptr;
            cmd.val = JsonTextOf(val);
            cmd.vt = JsonNumberOf(MemberOf(c, "vt"));
            cmd.rsp = JsonNumberOf(MemberOf(c, "rsp"));
        }
        // An empty uuid is replaced too. For example, the third element, at index 2, gets
        // "tagidx2".
        if (cmd.uuid.empty()) cmd.uuid = "tagidx" + std::to_string(i);
        if (out.sync) cmd.rsp = 1;
        out.commands.push_back(std::move(cmd));
    }
    return kSetParsed;
}

}  // namespace kestrel
