// The MQTT channel against a real mosquitto broker: values in order, TLS with a password, a
// broker outage during a stream, the buffer bound, and writes from the command topic.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <set>
#include <thread>

#include "common/platform/secret_store.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/channels/mqtt/mq_channel.h"
#include "kestrel/channels/mqtt/tests/mq_test_support.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/testing/audit_trail.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using mqtest::Broker;
using mqtest::Received;
using mqtest::Subscriber;

// The number is zeroed as i64 before i32 is set, so the wider field carries no leftover bytes into
// the update.
void Update(CDbTag& tag, int32_t value) {
    ValueNumber n{.i64 = 0};
    n.i32 = value;
    ApplyUpdate(tag, kValueInt32, n, {}, 0xC0, 0);
}

// Polls every 20 ms until the limit. The check after the deadline lets a condition that became
// true during the last sleep still count.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// Each test gets its own temporary home, broker, tag database and channel. SetUp starts the broker
// and points an enabled channel at its plain port, with its buffer file in the home. Tests change
// the channel's settings before calling StartChannel.
class MqttBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An assertion in SetUp ends the test before its body runs, and the broker's log shows why
        // it did not start.
        ASSERT_TRUE(broker.Start()) << broker.log();
        channel.name = "mqtt";
        channel.cflg = kChannelEnabled;
        channel.port = broker.plain_port();
        channel.mqtt.client_id = "gw-test";
        channel.mqtt.publish_interval_ms = 20;
        channel.store_path = (home / "buffer.db").string();
    }
    // Bind comes before Start, and the context hands the channel the same tag database the tests
    // update.
    void StartChannel() {
        ChannelContext context;
        context.db = &db.db;
        channel.Bind(db.db);
        channel.Start(context);
    }
    // Every value of each tag, 0..n-1, in order. A repeat may only be a whole message received
    // again (QoS 1 redelivery by the broker, or by the gateway after a lost PUBACK).
    static void ExpectEveryValueInOrder(const std::vector<Received>& messages,
                                        const std::vector<std::string>& tags, int n) {
        // Deduplicates on topic, newline and payload, so a whole message delivered twice counts
        // once. The values of each tag must then run 0, 1, 2… with no gap and no repeat. Example:
        // if the message carrying 5 is lost, the next value seen is 6 and the check fails at
        // expected 5.
        std::set<std::string> payloads;
        std::vector<Received> once;
        for (const Received& m : messages)
            if (payloads.insert(m.topic + '\n' + m.payload).second) once.push_back(m);
        const auto seen = mqtest::ValuesByTag(once);
        for (const std::string& tag : tags) {
            const auto it = seen.find(tag);
            ASSERT_NE(it, seen.end()) << tag;
            int expected = 0;
            for (const std::string& value : it->second) {
                const int v = std::stoi(value);
                ASSERT_EQ(v, expected) << tag << ": value " << expected << " lost";
                ++expected;
            }
            // Reaching exactly n rules out values beyond n-1 as well as a short stream.
            EXPECT_EQ(expected, n) << tag;
        }
    }

    // Members are built in declaration order, so the home exists before the broker is placed in
    // it. They are destroyed in reverse, so the channel goes first, then the database, the broker
    // and the home.
    testing::TempHome home{"mqtt"};
    Broker broker{home / "broker"};
    httest::HttpDb db;
    CMQChannel channel;
};

TEST_F(MqttBrokerTest, ValuesArriveInOrderWithSchemaAndRetainedStatus) {
    // Subscribing before the channel starts means the subscriber gets everything from the first
    // publish, including the status.
    Subscriber sub(broker.plain_port(), "kestrel/gw-test/#");
    ASSERT_TRUE(sub.WaitSubscribed());
    StartChannel();
    ASSERT_TRUE(WaitUntil([&] { return channel.connected(); })) << broker.log();
    CDbTag* t1 = db.Tag("db.os1.g.t1");
    CDbTag* x = db.Tag("db.os2.g.x");
    // Two tags in different devices get 200 changes each, 400 changes in all.
    for (int i = 0; i < 200; ++i) {
        Update(*t1, i);
        Update(*x, 1000 + i);
    }
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        const auto seen = mqtest::ValuesByTag(m);
        return seen.count("os1.g.t1") && seen.at("os1.g.t1").size() >= 200 &&
               seen.count("os2.g.x") && seen.at("os2.g.x").size() >= 200;
    })) << broker.log();
    const auto messages = sub.Messages();
    // Only t1 goes through the 0..n-1 check, because x's values start at 1000.
    ExpectEveryValueInOrder(messages, {"os1.g.t1"}, 200);
    bool status_online = false;
    size_t data_messages = 0;
    for (const Received& m : messages) {
        // Later status messages overwrite the flag, so the last status seen must be "online".
        if (m.topic == "kestrel/gw-test/status") {
            status_online = m.payload == "online";
            continue;
        }
        // One topic per device and group, each message with its schema version.
        EXPECT_TRUE(m.topic == "kestrel/gw-test/os1/g" || m.topic == "kestrel/gw-test/os2/g")
            << m.topic;
        EXPECT_EQ(m.user.count("schema") ? m.user.at("schema") : "", kMqttSchemaVersion);
        // No connection broke during this test, so no message may carry the resent property.
        EXPECT_EQ(m.user.count("resent"), 0u);
        rapidjson::Document doc;
        doc.Parse(m.payload.c_str());
        ASSERT_TRUE(doc.IsObject()) << m.payload;
        // Each value's tag must start with the device and group of the topic it came on; rfind
        // from position 0 tests for a prefix.
        for (const auto& v : doc["values"].GetArray()) {
            EXPECT_STREQ(v["q"].GetString(), "good");
            EXPECT_EQ(std::string(v["tag"].GetString())
                          .rfind(m.topic == "kestrel/gw-test/os1/g" ? "os1.g." : "os2.g.", 0),
                      0u);
        }
        ++data_messages;
    }
    EXPECT_TRUE(status_online);
    // Several changes per message: 400 changes in far fewer messages.
    EXPECT_LT(data_messages, 400u);

    // A late subscriber still sees the retained status.
    Subscriber late(broker.plain_port(), "kestrel/gw-test/status", "late");
    // The late subscriber has its own client id. The first message it gets must be the retained
    // status, sent before it subscribed.
    ASSERT_TRUE(late.WaitFor([](const std::vector<Received>& m) {
        return !m.empty() && m[0].retain && m[0].payload == "online";
    }));
    channel.Stop();
    // A stop says "offline" itself (no Will on a clean leave).
    ASSERT_TRUE(late.WaitFor([](const std::vector<Received>& m) {
        // The check uses back(): after Stop, the last status must be "offline".
        return !m.empty() && m.back().payload == "offline";
    }));
}

TEST_F(MqttBrokerTest, MaximumMessageSizeSplitsMessages) {
    Subscriber sub(broker.plain_port(), "kestrel/gw-test/os1/#");
    ASSERT_TRUE(sub.WaitSubscribed());
    // A 300-byte limit with 500 ms batches forces many changes gathered per interval to be split
    // across messages.
    channel.mqtt.max_message_bytes = 300;
    channel.mqtt.publish_interval_ms = 500;  // many changes gathered per interval
    StartChannel();
    CDbTag* t1 = db.Tag("db.os1.g.t1");
    for (int i = 0; i < 100; ++i) Update(*t1, i);
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        const auto seen = mqtest::ValuesByTag(m);
        return seen.count("os1.g.t1") && seen.at("os1.g.t1").size() >= 100;
    }));
    const auto messages = sub.Messages();
    // Every payload stays within the limit, and 100 changes need more than ten messages.
    for (const Received& m : messages) EXPECT_LE(m.payload.size(), 300u);
    EXPECT_GT(messages.size(), 10u);
    ExpectEveryValueInOrder(messages, {"os1.g.t1"}, 100);
}

TEST_F(MqttBrokerTest, TlsWithPasswordConnectsAndWrongPasswordIsRefused) {
    // The channel uses the broker's TLS port while the subscriber stays on its plain port; both
    // reach the same broker.
    channel.port = broker.tls_port();
    channel.mqtt.tls = true;
    channel.mqtt.ca_file = broker.ca_file();
    channel.mqtt.user = Broker::kUser;
    channel.mqtt.password = platform::ProtectSecret(Broker::kPassword);
    // Checks that protecting the password produced something to store.
    ASSERT_FALSE(channel.mqtt.password.empty());
    Subscriber sub(broker.plain_port(), "kestrel/gw-test/#");
    ASSERT_TRUE(sub.WaitSubscribed());
    StartChannel();
    Update(*db.Tag("db.os1.g.t1"), 42);
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        const auto seen = mqtest::ValuesByTag(m);
        return seen.count("os1.g.t1") && seen.at("os1.g.t1").back() == "42";
    })) << broker.log();
    channel.Stop();

    // The second channel copies the working settings except client id, password and buffer file,
    // so it shares neither a session nor a buffer with the first.
    CMQChannel wrong;
    wrong.name = "mqtt";
    wrong.port = broker.tls_port();
    wrong.mqtt = channel.mqtt;
    wrong.mqtt.client_id = "gw-wrong";
    wrong.mqtt.password = platform::ProtectSecret("not the password");
    wrong.store_path = (home / "wrong.db").string();
    ChannelContext context;
    context.db = &db.db;
    wrong.Bind(db.db);
    wrong.Start(context);
    // Either refusal text is accepted.
    ASSERT_TRUE(
        WaitUntil([&] { return wrong.monitor().Has("refused the connection of gw-wrong"); }));
    EXPECT_TRUE(wrong.monitor().Has("Bad user name or password") ||
                wrong.monitor().Has("Not authorized"));
    EXPECT_FALSE(wrong.connected());
}

TEST_F(MqttBrokerTest, BrokerOutageDuringStreamLosesNothingAndKeepsOrderPerTag) {
    Subscriber sub(broker.plain_port(), "kestrel/gw-test/+/+");
    ASSERT_TRUE(sub.WaitSubscribed());
    // A window of 16 unacknowledged messages means some are in flight when the broker goes away.
    channel.mqtt.max_inflight = 16;
    StartChannel();
    ASSERT_TRUE(WaitUntil([&] { return channel.connected(); }));
    // Four tags, three in os1 and one in os2, so order is checked across topics.
    const std::vector<std::string> names = {"t1", "T2", "s3", "x"};
    std::vector<CDbTag*> tags;
    for (const auto& n : names) tags.push_back(db.Tag((n == "x" ? "db.os2.g." : "db.os1.g.") + n));
    constexpr int kValues = 1500;
    for (int i = 0; i < kValues; ++i) {
        for (CDbTag* tag : tags) Update(*tag, i);
        // The broker is down from step 400 to step 1000. Changes made meanwhile can only go to the
        // buffer, which the check at step 1000 confirms.
        if (i == 400) broker.Stop();
        if (i == 1000) {
            EXPECT_FALSE(channel.connected());
            EXPECT_GT(channel.buffered(), 0u);
            ASSERT_TRUE(broker.Start());
        }
        // Each step updates four tags and sleeps 2 ms, about 2,000 changes a second.
        std::this_thread::sleep_for(2ms);  // a fixed rate of about 2,000 changes a second
    }
    // Waits up to 60 for each tag's last value, 1499, to arrive.
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Received>& m) {
            const auto seen = mqtest::ValuesByTag(m);
            for (const char* t : {"os1.g.t1", "os1.g.T2", "os1.g.s3", "os2.g.x"})
                if (!seen.count(t) || seen.at(t).back() != std::to_string(kValues - 1))
                    return false;
            return true;
        },
        60))
        << broker.log();
    ExpectEveryValueInOrder(sub.Messages(), {"os1.g.t1", "os1.g.T2", "os1.g.s3", "os2.g.x"},
                            kValues);
    // The buffer drains only as acknowledgements remove messages.
    EXPECT_TRUE(WaitUntil([&] { return channel.buffered() == 0; }));
}

TEST_F(MqttBrokerTest, FullBufferDropsOldestAndCountsThem) {
    // The subscriber's session is made first: the broker keeps the backlog for it.
    Subscriber sub(broker.plain_port(), "kestrel/gw-test/os1/#");
    ASSERT_TRUE(sub.WaitSubscribed());
    // The broker is down before the channel starts, so every change has to stay in the 1 MB
    // buffer.
    broker.Stop();
    channel.mqtt.buffer_mb = 1;
    channel.mqtt.max_message_bytes = 512;
    // Messages of at most 512 bytes every 5 ms keep messages small, so the bound drops many of
    // them.
    channel.mqtt.publish_interval_ms = 5;
    StartChannel();
    CDbTag* t1 = db.Tag("db.os1.g.t1");
    constexpr int kValues = 40000;  // about 2 MB of messages
    for (int i = 0; i < kValues; ++i) {
        Update(*t1, i);
        if (i % 1000 == 999) std::this_thread::sleep_for(5ms);  // the change pool keeps up
    }
    // The drop count is read only after buffered_changes reaches kValues.
    ASSERT_TRUE(WaitUntil([&] { return channel.buffered_changes() == kValues; }));
    EXPECT_TRUE(channel.monitor().Has("MQTT buffer full"));
    // The drop count is read once and serves as the first value expected after the broker returns.
    const uint64_t dropped = channel.dropped_changes();
    EXPECT_GT(dropped, 0u);

    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Received>& m) {
            const auto seen = mqtest::ValuesByTag(m);
            return seen.count("os1.g.t1") &&
                   seen.at("os1.g.t1").back() == std::to_string(kValues - 1);
        },
        60));
    const auto values = mqtest::ValuesByTag(sub.Messages()).at("os1.g.t1");
    // The oldest went, the rest arrived in order, and what went is exactly what was counted.
    EXPECT_EQ(values.size() + channel.dropped_changes(), static_cast<size_t>(kValues));
    int previous = -1;
    for (const std::string& v : values) {
        // The dropped changes are the oldest, values 0..dropped-1, so the first value received
        // must equal dropped. Example: with 15,000 dropped, the values run 15000, 15001, … up to
        // 39999.
        EXPECT_EQ(std::stoi(v), previous < 0 ? static_cast<int>(dropped) : previous + 1);
        previous = std::stoi(v);
    }
}

TEST_F(MqttBrokerTest, WritesUnderPrefixesGoThroughTheWriteRouteOthersAreRefused) {
    channel.mqtt.writes = true;
    // The prefix covers t1 but not s3. tx is under it but no such tag exists.
    channel.mqtt.write_prefixes = "os1.g.t";
    Subscriber sub(broker.plain_port(), "replies/#");
    ASSERT_TRUE(sub.WaitSubscribed());
    StartChannel();
    // Commands are published only once the channel reports it is ready for them.
    ASSERT_TRUE(WaitUntil([&] { return channel.commands_ready(); }));
    const std::string cmd = channel.command_topic();
    // Publishes with response topic "replies/a" and correlation "corr-1"; the channel's reply must
    // use both.
    sub.Publish(cmd, R"({"tag":"os1.g.t1","value":5})", "replies/a", "corr-1");
    // The accepted command must reach the link as a write to the t1 tag object, with an Int32
    // value of 5.
    auto write = db.link->TakeWrite();
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->tag, db.Tag("db.os1.g.t1"));
    EXPECT_EQ(write->value.kind, kValueInt32);
    EXPECT_EQ(write->value.number.i32, 5);
    // Answering with result 0 is what makes the channel send a reply with result 0.
    httest::RecordingLink::Answer(std::move(write), 0, "written");

    const struct {
        const char* payload;
        const char* correlation;
    } refused[] = {
        {R"({"tag":"os1.g.s3","value":1})", "corr-2"},  // not under a prefix
        {R"({"tag":"os1.g.tx","value":1})", "corr-3"},  // under the prefix, but no such tag
        {R"({"value":1})", "corr-4"},                   // no tag
    };
    for (const auto& r : refused) sub.Publish(cmd, r.payload, "replies/b", r.correlation);
    // Four replies: one for the accepted write and three refusals.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) { return m.size() >= 4; }));
    const auto replies = sub.Messages();
    // None of the refused commands reached the link.
    EXPECT_EQ(db.link->Pending(), 0u);
    std::map<std::string, std::pair<std::string, int>> by_correlation;
    for (const Received& m : replies) {
        rapidjson::Document doc;
        doc.Parse(m.payload.c_str());
        ASSERT_TRUE(doc.IsObject()) << m.payload;
        // Replies are keyed by correlation, so their order of arrival does not matter.
        by_correlation[m.correlation] = {m.topic, doc["result"].GetInt()};
    }
    EXPECT_EQ(by_correlation["corr-1"], std::make_pair(std::string("replies/a"), 0));
    for (const auto& r : refused)
        EXPECT_EQ(by_correlation[r.correlation], std::make_pair(std::string("replies/b"), -1));
}

// The channel's access applies to its command topic too: a read-only channel answers every
// command with the refusal and its code, nothing reaches the link, and the refusal is audited
// with the broker and the client id.
TEST_F(MqttBrokerTest, AReadOnlyChannelAnswersCommandsWithTheRefusal) {
    // The audit trail is created before the channel starts, so it records the refusal.
    testing::AuditTrail trail;
    channel.mqtt.writes = true;
    // The prefix covers the tag, so the refusal can only come from the channel's read-only access.
    channel.mqtt.write_prefixes = "os1.g.";
    channel.access.read_only = true;
    Subscriber sub(broker.plain_port(), "replies/#");
    ASSERT_TRUE(sub.WaitSubscribed());
    StartChannel();
    ASSERT_TRUE(WaitUntil([&] { return channel.commands_ready(); }));
    sub.Publish(channel.command_topic(), R"({"tag":"os1.g.t1","value":5})", "replies/a", "c1");
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) { return !m.empty(); }));
    const Received reply = sub.Messages().front();
    rapidjson::Document doc;
    doc.Parse(reply.payload.c_str());
    ASSERT_TRUE(doc.IsObject()) << reply.payload;
    EXPECT_EQ(doc["result"].GetInt(), kIoWriteReadOnly);
    EXPECT_STREQ(doc["text"].GetString(), "IoWrite failed. channel is read-only.");
    EXPECT_EQ(db.link->Pending(), 0u);
    // Exactly one audit entry names this channel, the client id and the tag.
    EXPECT_EQ(trail.Count({"\"channel\":\"mqtt\"", "\"identity\":\"gw-test\"",
                           "\"tag\":\"os1.g.t1\"", "\"result\":-3"}),
              1u);
}

}  // namespace
}  // namespace kestrel
