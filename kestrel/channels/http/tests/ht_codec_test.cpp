// The HTTP channel's pure parts: the JSON texts against hand-written expectations from the
// interface tables, the "/set" body reader with its member rules, and the request routing.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/file_time.h"
#include "common/tests/scoped_time_zone.h"
#include "kestrel/channels/http/ht_json.h"
#include "kestrel/channels/http/ht_request.h"
#include "kestrel/channels/http/ht_set_request.h"

namespace kestrel {
namespace {

// 2024-03-05 06:07:08.009 UTC as a file time.
constexpr uint64_t kFileTime = kFileTimeUnixEpoch + 1709618828009ULL * kFileTimeTicksPerMs;

// Every tag gets the same time of 1700000000 s and 123 ms, so each expected tag object carries ts
// 1700000000123 (seconds × 1000 + milliseconds) and the matching "tss" text.
TagValue Value(uint8_t kind, uint8_t quality = kQualityGood) {
    TagValue v;
    v.time_sec = 1700000000;  // 2023-11-14 22:13:20 in UTC
    v.time_ms = 123;
    v.quality = quality;
    v.kind = kind;
    return v;
}

// Device "os1" with one tag of each value kind; the last has never received a value.
struct DeviceFixture {
    HttpDevice device;
    // Tags are added in the same order as the objects in TagObjects: t1, T2, s3, big, none. The
    // expected JSON lists them in that order. The expectations pair good quality with q 0,
    // uncertain with q 2 and bad with q 1.
    DeviceFixture() {
        device.name = "os1";
        TagValue i = Value(kValueInt32);
        i.number.i32 = -5;
        TagValue d = Value(kValueFloat64, kQualityUncertain);
        // The expected text keeps four decimals, "1.2345".
        d.number.f64 = 1.23456;
        TagValue s = Value(kValueText, kQualityBad);
        // The expected text escapes the quote and keeps the non-ASCII character as is.
        s.text = "A\"b温";
        TagValue l = Value(kValueInt64);
        // This is 2^53 + 1, which a double cannot hold exactly. The expected "val" is
        // 9007199254740993, so a 64-bit value must reach the text without passing through floating
        // point.
        l.number.i64 = 9007199254740993LL;
        Add("t1", "Plant.T1", i);
        Add("T2", "Plant.T2", d);
        Add("s3", "Plant.S3", s);
        Add("big", "Plant.Big", l);
        // A value that was never set is expected to have ts 0, an epoch "tss", q 255, vt 0 and no
        // "val" member at all.
        Add("none", "Plant.None", TagValue{});
    }
    void Add(const char* name, const char* item, TagValue last) {
        // The device owns each tag through a unique_ptr, so owner_record and the owner pointers
        // set in Copies stay valid as long as the fixture lives.
        auto tx = std::make_unique<CTxTag>();
        tx->owner_record = &device;
        tx->name = name;
        tx->item_id = item;
        tx->last = std::move(last);
        device.tags.push_back(std::move(tx));
    }
    // The tags' values as queued copies, as the push client receives them.
    std::vector<TagValue> Copies() const {
        // Each copy has owner set to its tag object. The expected body carries name, item and
        // "src", which a bare value copy has no fields for.
        std::vector<TagValue> out;
        for (const auto& tx : device.tags) {
            out.push_back(tx->last);
            out.back().owner = tx.get();
        }
        return out;
    }
};

// The tag objects of the fixture, without and with the push form's "src".
std::string TagObjects(bool src) {
    // The same object text serves both forms; the push form differs only by the leading "src"
    // member.
    const std::string s = src ? "\"src\":\"os1\"," : "";
    return "{" + s +
           "\"name\":\"t1\",\"item\":\"Plant.T1\",\"ts\":1700000000123,"
           "\"tss\":\"2023-11-14 22:13:20 123\",\"q\":0,\"vt\":1,\"val\":-5},{" +
           s +
           "\"name\":\"T2\",\"item\":\"Plant.T2\",\"ts\":1700000000123,"
           "\"tss\":\"2023-11-14 22:13:20 123\",\"q\":2,\"vt\":2,\"val\":1.2345},{" +
           s +
           "\"name\":\"s3\",\"item\":\"Plant.S3\",\"ts\":1700000000123,"
           "\"tss\":\"2023-11-14 22:13:20 123\",\"q\":1,\"vt\":3,\"val\":\"A\\\"b温\"},{" +
           s +
           "\"name\":\"big\",\"item\":\"Plant.Big\",\"ts\":1700000000123,"
           "\"tss\":\"2023-11-14 22:13:20 123\",\"q\":0,\"vt\":6,\"val\":9007199254740993},{" +
           s +
           "\"name\":\"none\",\"item\":\"Plant.None\",\"ts\":0,"
           "\"tss\":\"1970-01-01 00:00:00 000\",\"q\":255,\"vt\":0}";
}

TEST(HtJson, DeviceAnswerAndValueBodyShareTheTagObject) {
    // "tss" and the event times are formatted in the process time zone, so the zone is pinned to
    // UTC for the expected strings to hold.
    ScopedTimeZone zone(kZoneUtc);
    DeviceFixture f;
    EXPECT_EQ(DeviceAnswer(f.device),
              "{\"code\":0,\"error\":\"\",\"msg\":\"success\",\"data\":{\"devices\":[{\"name\":"
              "\"os1\",\"rts\":[" +
                  TagObjects(false) + "]}]}}");
    EXPECT_EQ(ValueBody(f.Copies()), "{\"type\":0,\"asdu_list\":[" + TagObjects(true) + "]}");
}

TEST(HtJson, NonFiniteNumbersStayValidJson) {
    DeviceFixture f;
    // In IEEE arithmetic 1.0 / 0.0 is +infinity. JSON has no literal for it, so the expected
    // member is "val":null. Only that substring is checked, so the time zone does not matter here.
    f.device.tags[1]->last.number.f64 = 1.0 / 0.0;
    EXPECT_NE(DeviceAnswer(f.device).find("\"vt\":2,\"val\":null}"), std::string::npos);
}

TEST(HtJson, EventObjectsInAnswerAndBody) {
    ScopedTimeZone zone(kZoneUtc);
    // The second record stays default-constructed and covers the case with every field empty or
    // zero.
    auto list = std::make_shared<std::vector<COPCEventRecord>>(2);
    COPCEventRecord& r = (*list)[0];
    r.unit = "os1";
    r.progid = "Sim.AE.1";
    r.change_mask = 3;
    r.new_state = 5;
    r.source = "Boiler";
    // With kFileTime = 1709618828009 ms after the Unix epoch, "utc_tm" is 1709618828009 and the
    // time text ends in " 009".
    r.time = MakeEventTime(kFileTime);
    r.message = "温度高";
    r.event_type = 4;
    r.event_category = 7;
    r.severity = 700;
    r.condition_name = "HI";
    r.sub_condition_name = "HIHI";
    r.quality = 192;
    r.ack_required = true;
    r.active_time = MakeEventTime(kFileTime);
    // 0xFFFFFFFE is expected as 4294967294, so the cookie is written unsigned.
    r.cookie = 0xFFFFFFFE;
    r.actor_id = "op";
    r.attributes = {"1.5", "On"};
    const std::string first =
        "{\"unit\":\"os1\",\"progid\":\"Sim.AE.1\",\"changemask\":3,\"NewState\":5,"
        "\"source\":\"Boiler\",\"time\":\"2024-03-05 06:07:08 009\",\"utc_tm\":1709618828009,"
        "\"msg\":\"温度高\",\"event_type\":4,\"event_category\":7,\"severity\":700,"
        "\"condi_name\":\"HI\",\"sub_condi_name\":\"HIHI\",\"quality\":192,\"ack_required\":1,"
        "\"active_time\":\"2024-03-05 06:07:08 009\",\"cookie\":4294967294,\"actor_id\":\"op\","
        "\"attributes\":[\"1.5\",\"On\"]}";
    // No time at all: zero milliseconds and an empty active time.
    const std::string second =
        "{\"unit\":\"\",\"progid\":\"\",\"changemask\":0,\"NewState\":0,\"source\":\"\","
        "\"time\":\"0000-00-00 00:00:00 000\",\"utc_tm\":0,\"msg\":\"\",\"event_type\":0,"
        "\"event_category\":0,\"severity\":0,\"condi_name\":\"\",\"sub_condi_name\":\"\","
        "\"quality\":0,\"ack_required\":0,\"active_time\":\"\",\"cookie\":0,\"actor_id\":\"\","
        "\"attributes\":[]}";
    // Each EventRef holds the shared list plus a pointer into it. EventAnswer takes a deque and
    // EventBody a vector, but both must produce identical event objects.
    const std::deque<EventRef> held{{list, &(*list)[0]}, {list, &(*list)[1]}};
    EXPECT_EQ(EventAnswer(held),
              "{\"code\":0,\"error\":\"\",\"msg\":\"success\",\"data\":{"
              "\"events\":[" +
                  first + "," + second + "]}}");
    const std::vector<EventRef> batch(held.begin(), held.end());
    EXPECT_EQ(EventBody(batch), "{\"type\":1,\"event_list\":[" + first + "," + second + "]}");
    // No events still gives a complete answer, with an empty "events" array.
    EXPECT_EQ(EventAnswer({}),
              "{\"code\":0,\"error\":\"\",\"msg\":\"success\",\"data\":{"
              "\"events\":[]}}");
}

TEST(HtJson, ErrorAndSetAnswers) {
    // Without a message, the status chooses the text: 403 gives "Forbidden" and 400 gives
    // "BadRequest". A given message replaces it.
    EXPECT_EQ(ErrorReply(403).body, "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"Forbidden\"}");
    EXPECT_EQ(ErrorReply(400).body, "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"BadRequest\"}");
    EXPECT_EQ(ErrorReply(400, "no valid cmd").body,
              "{\"code\":-1,\"err\":\"Exception\",\"msg\":\"no valid cmd\"}");
    EXPECT_EQ(SetAcceptedAnswer(), "{\"code\":0,\"err\":\"\",\"msg\":\"ok\",\"data\":\"success\"}");
    SetResult r{"u1", "os1", "t1", "2.50000", nullptr, true, -999, "等待IO设备响应超时"};
    EXPECT_EQ(SetResultAnswer({r}),
              "{\"code\":0,\"err\":\"\",\"msg\":\"ok\",\"data\":{\"result_list\":[{\"uuid\":"
              "\"u1\",\"device\":\"os1\",\"tag\":\"t1\",\"wr_val\":\"2.50000\",\"rsn\":-999,"
              "\"rss\":\"等待IO设备响应超时\"}]}}");
    EXPECT_EQ(SetResultAnswer({}),
              "{\"code\":0,\"err\":\"\",\"msg\":\"ok\",\"data\":{\"result_list\":[]}}");
}

TEST(HtSetRequest, MemberReadingRules) {
    // One table drives both readers. JsonNumberOf takes the leading integer of a string ("42abc"
    // gives 42) and clamps it ("99999999999" gives 2147483647). It truncates a fractional number
    // toward zero (-3.9 gives -3). It returns 0 for an integer outside int32 such as 3000000000,
    // and for objects and arrays. JsonTextOf writes numbers with five decimals in fixed notation
    // (1e20 gives the full digits).
    struct Case {
        const char* member;  // JSON text of the member; null = missing
        int32_t number;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, 0, ""},
        {"null", 0, ""},
        {"false", 0, "0"},
        {"true", 1, "1"},
        {"\"42abc\"", 42, "42abc"},
        {"\" -7\"", -7, " -7"},
        {"\"x1\"", 0, "x1"},
        {"\"99999999999\"", 2147483647, "99999999999"},
        {"7", 7, "7"},
        {"-2147483648", INT32_MIN, "-2147483648"},
        {"3000000000", 0, ""},
        {"-3.9", -3, "-3.90000"},
        {"2.5", 2, "2.50000"},
        {"1e20", 0, "100000000000000000000.00000"},
        {"{\"a\":1}", 0, ""},
        {"[1]", 0, ""},
    };
    for (const Case& c : cases) {
        // An absent member is passed as a null pointer; JSON null is passed as a real value. Both
        // are expected to read as 0 and "".
        const std::string json = c.member ? std::string("{\"m\":") + c.member + "}" : "{}";
        rapidjson::Document doc;
        doc.Parse(json.c_str());
        ASSERT_FALSE(doc.HasParseError()) << json;
        const auto it = doc.FindMember("m");
        const rapidjson::Value* v = it == doc.MemberEnd() ? nullptr : &it->value;
        EXPECT_EQ(JsonNumberOf(v), c.number) << json;
        EXPECT_EQ(JsonTextOf(v), c.text) << json;
    }
}

TEST(HtSetRequest, BodyShapes) {
    struct Case {
        std::string body;
        int32_t result;
    };
    // Text after the JSON or an unclosed nesting means no payload. A closed nesting 200000 deep
    // still parses, as an array without commands, so the parser must not use one stack frame per
    // level.
    const Case cases[] = {
        {"", kSetNoPayload},
        {"not json", kSetNoPayload},
        {"{\"cmds\":[]} trailing", kSetNoPayload},
        {"[1,2]", kSetNoCommands},
        {"\"cmds\"", kSetNoCommands},
        {"{}", kSetNoCommands},
        {"{\"cmds\":{}}", kSetCmdsNotArray},
        {"{\"cmds\":\"x\"}", kSetCmdsNotArray},
        {"{\"cmds\":[]}", kSetParsed},
        // Nesting far beyond any stack a recursive parser could afford.
        {std::string(200000, '[') + std::string(200000, ']'), kSetNoCommands},
        {"{\"cmds\":" + std::string(200000, '['), kSetNoPayload},
    };
    for (const Case& c : cases) {
        SetRequest request;
        EXPECT_EQ(ParseSetBody(c.body, request), c.result) << c.body.substr(0, 40);
    }
}

TEST(HtSetRequest, WaitLimitIsClamped) {
    // "sync_to" is clamped into 1..10: missing, 0 or negative gives 1, and 60 gives 10. The string
    // "7s" is read by the number rule as 7.
    const std::pair<const char*, int32_t> cases[] = {
        {"", 1},
        {",\"sync_to\":0", 1},
        {",\"sync_to\":-4", 1},
        {",\"sync_to\":5", 5},
        {",\"sync_to\":\"7s\"", 7},
        {",\"sync_to\":10", 10},
        {",\"sync_to\":60", 10},
    };
    for (const auto& [member, wait] : cases) {
        SetRequest request;
        ASSERT_EQ(ParseSetBody(std::string("{\"cmds\":[]") + member + "}", request), kSetParsed);
        EXPECT_EQ(request.wait_sec, wait) << member;
    }
}

TEST(HtSetRequest, CommandsWithDefaultsAndForcedAnswer) {
    SetRequest request;
    // A missing or empty uuid becomes "tagidx" followed by the command's index. Device names keep
    // their case. A "sync" of "1" forces rsp to 1 even where rsp is 0. A "vt" of "2" is read by
    // the number rule. The element 7 still counts as a command, with all members missing.
    ASSERT_EQ(ParseSetBody(R"({"sync":"1","cmds":[
        {"uuid":"a;b","device":"OS1","tag":"t1","val":12,"vt":1,"rsp":0},
        {"uuid":"","device":"os1","tag":"温度","val":2.5,"vt":"2"},
        {"device":"os1","tag":"t3","vt":3},
        7]})",
                           request),
              kSetParsed);
    EXPECT_TRUE(request.sync);
    ASSERT_EQ(request.commands.size(), 4u);
    const SetCommand& a = request.commands[0];
    EXPECT_EQ(a.uuid, "a;b");
    EXPECT_EQ(a.device, "OS1");
    EXPECT_TRUE(a.has_val);
    EXPECT_EQ(a.val, "12");
    EXPECT_EQ(a.vt, 1);
    EXPECT_EQ(a.rsp, 1);  // forced by "sync"
    EXPECT_EQ(request.commands[1].uuid, "tagidx1");
    EXPECT_EQ(request.commands[1].tag, "温度");
    EXPECT_EQ(request.commands[1].val, "2.50000");
    EXPECT_EQ(request.commands[1].vt, 2);
    EXPECT_EQ(request.commands[2].uuid, "tagidx2");
    EXPECT_FALSE(request.commands[2].has_val);
    EXPECT_EQ(request.commands[3].uuid, "tagidx3");  // not an object: every member missing
    EXPECT_EQ(request.commands[3].device, "");

    // The same request is reused. The second parse must replace the commands, not append to them
    // (indices 0 to 2 are checked). A "sync" of 2 does not turn sync on, while an rsp of true
    // counts as 1.
    ASSERT_EQ(ParseSetBody(R"({"sync":2,"cmds":[{"rsp":1},{"rsp":true},{}]})", request),
              kSetParsed);
    EXPECT_FALSE(request.sync);
    EXPECT_EQ(request.commands[0].rsp, 1);
    EXPECT_EQ(request.commands[1].rsp, 1);
    EXPECT_EQ(request.commands[2].rsp, 0);
}

TEST(HtRequest, RoutesAndQueryVariables) {
    // Routing is by exact path: case, a trailing slash or an extra segment all give kForbidden.
    EXPECT_EQ(RouteOf("/data"), HtRoute::kData);
    EXPECT_EQ(RouteOf("/event"), HtRoute::kEvent);
    EXPECT_EQ(RouteOf("/set"), HtRoute::kSet);
    EXPECT_EQ(RouteOf("/metrics"), HtRoute::kMetrics);
    for (const char* other : {"/", "", "/data/", "/Data", "/set/x", "/events", "data", "/metrics/"})
        EXPECT_EQ(RouteOf(other), HtRoute::kForbidden) << other;

    std::string device;
    // A null and an empty parameter get the same plain-text 400 answer.
    for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
        const auto answer = ReadDeviceParam(missing, device);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 400u);
        EXPECT_EQ(answer->content, HtContent::kPlain);
        EXPECT_EQ(answer->body, "missing device param");
    }
    // 127 characters are accepted and copied whole. At 128 the answer is the "device was not
    // found!" error, not a truncated name.
    EXPECT_FALSE(ReadDeviceParam(std::string(127, 'd').c_str(), device).has_value());
    EXPECT_EQ(device.size(), 127u);
    const auto too_long = ReadDeviceParam(std::string(128, 'd').c_str(), device);
    ASSERT_TRUE(too_long.has_value());
    EXPECT_EQ(too_long->body, ErrorAnswer("device was not found!"));

    // Only the exact texts "true" and "1" request clearing; "TRUE", "yes" and "10" do not.
    EXPECT_TRUE(ClearRequested("true"));
    EXPECT_TRUE(ClearRequested("1"));
    for (const char* no : {static_cast<const char*>(nullptr), "", "TRUE", "yes", "0", "10"})
        EXPECT_FALSE(ClearRequested(no)) << (no ? no : "(null)");
}

}  // namespace
}  // namespace kestrel
