// The MQTT channel's pure texts and its disk buffer, without a broker.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>

#include "kestrel/channels/mqtt/mq_payload.h"
#include "kestrel/channels/mqtt/mq_store.h"
#include "kestrel/project/channel_access.h"
#include "kestrel/project/mqtt_channel_settings.h"
#include "kestrel/testing/temp_home.h"

namespace kestrel {
namespace {

// Fields fill in the order client, device, group and tag. A '+' or '#' in a field becomes '_', a
// placeholder may appear twice, and an unknown placeholder is left as written. Example: device
// "Line#1" gives "Line_1".
TEST(MqttTopic, FieldsAreFilledAndWildcardsDefused) {
    const struct {
        const char* pattern;
        TopicFields fields;
        const char* topic;
    } cases[] = {
        {"kestrel/{client}/{device}/{group}",
         {"gw1", "Boiler", "Fast", "T1"},
         "kestrel/gw1/Boiler/Fast"},
        {"plant/{device}/{group}/{tag}", {"gw1", "B", "G", "Temp"}, "plant/B/G/Temp"},
        // A '+' or '#' in a name would turn the topic into a filter.
        {"x/{device}/{tag}", {"gw", "Line#1", "a+b", "t"}, "x/Line_1/t"},
        {"x/{tag}/{tag}", {"gw", "d", "g", "a+b"}, "x/a_b/a_b"},
        {"{unknown}/{client}", {"c", "", "", ""}, "{unknown}/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandTopic(c.pattern, c.fields), c.topic) << c.pattern;
    EXPECT_TRUE(TopicHasTagField("a/{tag}"));
    EXPECT_FALSE(TopicHasTagField("a/{device}"));
}

// The id depends on all three arguments and is the same each time for the same ones.
TEST(MqttClientId, StablePerHomeAndChannelAndSafe) {
    const std::string a = DefaultClientId("m1", "/home/a", "mqtt");
    EXPECT_EQ(a, DefaultClientId("m1", "/home/a", "mqtt"));
    EXPECT_NE(a, DefaultClientId("m1", "/home/b", "mqtt"));
    EXPECT_NE(a, DefaultClientId("m2", "/home/a", "mqtt"));
    EXPECT_NE(a, DefaultClientId("m1", "/home/a", "mqtt2"));
    // Moving a '/' between the first two arguments must change the id, so the parts are not simply
    // run together.
    EXPECT_NE(DefaultClientId("m1", "/home/a", "x"), DefaultClientId("m1/", "home/a", "x"));
    EXPECT_EQ(a.rfind("kestrel-", 0), 0u);
    const std::string odd = DefaultClientId("m", "/h", "a b/#+");
    // The channel name ends the id, with its space, '/', '#' and '+' each turned into '_'; "a
    // b/#+" becomes "a_b___".
    EXPECT_EQ(odd.substr(odd.size() - 6), "a_b___");
}

TEST(MqttPayload, ChangesCarryTagValueQualityAndTime) {
    std::vector<MqttChange> changes(4);
    changes[0].tag = "Dev.G.i";
    static_cast<Value&>(changes[0].value) = Value::Int32(-7);
    changes[0].value.quality = kQualityGood;
    changes[0].value.time_sec = 1700000000;  // 2023-11-14 22:13:20 on the tag's clock
    changes[0].value.time_ms = 5;
    changes[1].tag = "Dev.G.\"q\"";
    static_cast<Value&>(changes[1].value) = Value::Text("a\"b\n");
    changes[1].value.quality = kQualityBad;
    changes[2].tag = "Dev.G.r";
    static_cast<Value&>(changes[2].value) = Value::Float64(std::numeric_limits<double>::infinity());
    changes[2].value.quality = kQualityUncertain;
    changes[3].tag = "Dev.G.big";
    static_cast<Value&>(changes[3].value) = Value::Int64(5000000000);

    const std::string payload = ChangesPayload("gw", changes.data(), changes.size());
    rapidjson::Document doc;
    doc.Parse(payload.c_str());
    ASSERT_FALSE(doc.HasParseError()) << payload;
    EXPECT_STREQ(doc["gw"].GetString(), "gw");
    const auto& v = doc["values"].GetArray();
    ASSERT_EQ(v.Size(), 4u);
    EXPECT_EQ(v[0]["v"].GetInt(), -7);
    EXPECT_STREQ(v[0]["q"].GetString(), "good");
    // The time is formatted with milliseconds: time_ms 5 gives ".005".
    EXPECT_STREQ(v[0]["ts"].GetString(), "2023-11-14T22:13:20.005");
    EXPECT_STREQ(v[1]["tag"].GetString(), "Dev.G.\"q\"");
    EXPECT_STREQ(v[1]["v"].GetString(), "a\"b\n");
    EXPECT_STREQ(v[1]["q"].GetString(), "bad");
    // No time was set for this change, and its ts is an empty string.
    EXPECT_STREQ(v[1]["ts"].GetString(), "");
    // Infinity becomes JSON null. 5000000000 is beyond int32 and must come back as an int64.
    EXPECT_TRUE(v[2]["v"].IsNull());
    EXPECT_STREQ(v[2]["q"].GetString(), "uncertain");
    EXPECT_EQ(v[3]["v"].GetInt64(), 5000000000);

    // The size estimate adds up to the real payload, so splitting keeps to the limit.
    size_t sum = ChangesPayload("gw", nullptr, 0).size();
    // Each ChangeSize counts one separating comma, and n changes carry n-1 commas in the payload.
    for (const MqttChange& c : changes) sum += ChangeSize(c);
    EXPECT_EQ(sum, payload.size() + 1);  // one comma fewer than changes
}

// The codes shown are -1 for text that is not JSON or not UTF-8, -2 for no tag, -3 for no value
// and -4 for an array value. A JSON true parses as Int32.
TEST(MqttCommand, ParsedOrRefusedWithReason) {
    const struct {
        const char* payload;
        int result;
        uint8_t kind;
    } cases[] = {
        {R"({"tag":"D.G.t","value":5})", 0, kValueInt32},
        {R"({"tag":"D.G.t","value":5000000000})", 0, kValueInt64},
        {R"({"tag":"D.G.t","value":1.5})", 0, kValueFloat64},
        {R"({"tag":"D.G.t","value":"on"})", 0, kValueText},
        {R"({"tag":"D.G.t","value":true})", 0, kValueInt32},
        {R"(not json)", -1, 0},
        // Not UTF-8: the answer echoes the tag, and a JSON reader downstream would choke on it.
        {"{\"tag\":\"D.G.\xff\",\"value\":1}", -1, 0},
        {R"({"value":1})", -2, 0},
        {R"({"tag":"D.G.t"})", -3, 0},
        {R"({"tag":"D.G.t","value":[1]})", -4, 0},
    };
    for (const auto& c : cases) {
        MqttCommand command;
        std::string error;
        EXPECT_EQ(ParseCommand(c.payload, command, error), c.result) << c.payload;
        // On success the tag and value kind are checked; on refusal the error text must not be
        // empty.
        if (c.result == 0) {
            EXPECT_EQ(command.tag, "D.G.t");
            EXPECT_EQ(command.value.kind, c.kind) << c.payload;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(MqttCommand, OnlyTagsUnderAPrefixMayBeWritten) {
    // Spaces are trimmed around each ';'-separated entry and empty entries are dropped.
    const std::vector<std::string> prefixes = SplitPrefixes(" Boiler.Set. ; ;Pump.Speed");
    ASSERT_EQ(prefixes, (std::vector<std::string>{"Boiler.Set.", "Pump.Speed"}));
    const struct {
        const char* tag;
        bool allowed;
    } cases[] = {{"Boiler.Set.T1", true}, {"boiler.set.t1", true}, {"Boiler.Setpoint", false},
                 {"Pump.Speed", true},    {"Pump.Spee", false},    {"Other.X", false}};
    // Matching ignores case and is a plain prefix test. "Boiler.Setpoint" is outside
    // "Boiler.Set.", but "Pump.Speed" equal to its prefix is allowed. An empty list allows no tag.
    for (const auto& c : cases) EXPECT_EQ(NameHasPrefix(c.tag, prefixes), c.allowed) << c.tag;
    EXPECT_FALSE(NameHasPrefix("Boiler.Set.T1", {}));
}

// The zero pads topics below 10 ("t/03"), so each topic is 4 bytes for i under 100. With 100
// payload bytes each message is 104 bytes, the size RefOf reports.
std::vector<MqttMessage> Messages(int first, int count, size_t payload_size = 100) {
    std::vector<MqttMessage> out;
    for (int i = first; i < first + count; ++i) {
        MqttMessage m;
        m.topic = (i < 10 ? "t/0" : "t/") + std::to_string(i);  // all of one size
        m.payload = std::string(payload_size, 'x');
        m.changes = 3;
        out.push_back(std::move(m));
    }
    return out;
}

TEST(MqttStore, KeepsOrderAcrossReopenUntilRemoved) {
    testing::TempHome home("mqstore");
    const std::string path = (home / "buffer.db").string();
    std::vector<int64_t> first_ids;
    {
        CMqttStore store;
        // A 1 MB bound is far above five messages, so nothing is dropped here.
        ASSERT_EQ(store.Open(path, 1 << 20), 0) << store.error();
        auto batch = Messages(0, 5);
        ASSERT_EQ(store.Append(batch), 0);
        for (const auto& m : batch) first_ids.push_back(m.id);
        std::vector<MqttMessage> read;
        ASSERT_EQ(store.ReadAfter(0, 2, read), 0);
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[0].topic, "t/00");
        // The two oldest are removed as acknowledged, and the third is marked resent.
        store.Remove({RefOf(read[0]), RefOf(read[1])});
        store.MarkResent({first_ids[2]});
        EXPECT_EQ(store.count(), 3u);
    }
    CMqttStore again;
    // Reopening must rebuild count and bytes from the file: three messages of 104 bytes.
    ASSERT_EQ(again.Open(path, 1 << 20), 0);
    EXPECT_EQ(again.count(), 3u);
    EXPECT_EQ(again.bytes(), 3u * (4 + 100));
    std::vector<MqttMessage> rest;
    ASSERT_EQ(again.ReadAfter(0, 100, rest), 0);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].topic, "t/02");
    // The resent mark survived the reopen on the third message and on no other.
    EXPECT_TRUE(rest[0].resent);
    EXPECT_FALSE(rest[1].resent);
    // Ids go on increasing even after every message went: a subscriber may rely on them.
    again.Remove({RefOf(rest[0]), RefOf(rest[1]), RefOf(rest[2])});
    auto more = Messages(10, 1);
    ASSERT_EQ(again.Append(more), 0);
    EXPECT_GT(more[0].id, first_ids.back());
}

TEST(MqttStore, BoundDropsOldestAndCountsThem) {
    CMqttStore store;
    // Room for ten messages of 104 bytes.
    ASSERT_EQ(store.Open(":memory:", 10 * 104), 0);
    for (int i = 0; i < 25; i += 5) {
        auto batch = Messages(i, 5);
        ASSERT_EQ(store.Append(batch), 0);
    }
    EXPECT_EQ(store.count(), 10u);
    EXPECT_EQ(store.dropped_messages(), 15u);
    // Each message carries 3 changes, so 15 dropped messages make 45 dropped changes.
    EXPECT_EQ(store.dropped_changes(), 45u);
    std::vector<MqttMessage> kept;
    ASSERT_EQ(store.ReadAfter(0, 100, kept), 0);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front().topic, "t/15");
    EXPECT_EQ(kept.back().topic, "t/24");
    // An acknowledgement for a message already dropped changes nothing.
    MqttStoredRef gone{1, 104, 3};
    ASSERT_EQ(store.Remove({gone}), 0);
    EXPECT_EQ(store.count(), 10u);
    EXPECT_EQ(store.bytes(), 10u * 104);
}

}  // namespace
}  // namespace kestrel
