// Sparkplug B through a real broker, decoded by an independent decoder (npm's sparkplug-payload,
// tests/peers/mqtt): births with every metric, data in order, seq wrapping, rebirth on request,
// data kept while the broker was away marked historical, and the death certificate's bdSeq.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/channels/mqtt/mq_channel.h"
#include "kestrel/channels/mqtt/tests/mq_test_support.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/testing/temp_home.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mqtest::Received;

struct Decoded {
    std::string topic;
    int seq = -1;
    std::vector<std::tuple<std::string, std::string, bool, bool>>
        metrics;  // name, value, hist, null
    std::string Value(const std::string& name) const {
        for (const auto& m : metrics)
            if (std::get<0>(m) == name) return std::get<1>(m);
        return "(none)";
    }
};

// Every message decoded by the npm decoder, in arrival order.
std::vector<Decoded> Decode(const std::vector<Received>& messages, const fs::path& dir) {
    const fs::path script = testing::SourceDir() / "tests/peers/mqtt/sparkplug.js";
    std::string command = "node '" + script.string() + "' decode";
    for (size_t i = 0; i < messages.size(); ++i) {
        const fs::path file = dir / ("m" + std::to_string(i) + ".bin");
        std::ofstream(file, std::ios::binary) << messages[i].payload;
        command += " '" + file.string() + "'";
    }
    std::vector<Decoded> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    ::pclose(pipe);
    size_t start = 0;
    for (size_t i = 0; i < messages.size() && start < text.size(); ++i) {
        const size_t end = text.find('\n', start);
        rapidjson::Document doc;
        doc.Parse(text.c_str() + start, end - start);
        start = end + 1;
        Decoded d;
        d.topic = messages[i].topic;
        if (doc.HasParseError() || !doc.IsObject()) {
            out.push_back(d);
            continue;
        }
        if (doc.HasMember("seq") && doc["seq"].IsNumber()) d.seq = doc["seq"].GetInt();
        for (const auto& m : doc["metrics"].GetArray()) {
            std::string value;
            if (m["value"].IsString())
                value = m["value"].GetString();
            else if (m["value"].IsBool())
                value = m["value"].GetBool() ? "true" : "false";
            else if (m["value"].IsNumber())
                value = std::to_string(m["value"].GetInt64());
            d.metrics.emplace_back(m["name"].GetString(), value, m["isHistorical"].GetBool(),
                                   m["isNull"].GetBool());
        }
        out.push_back(std::move(d));
    }
    return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void Update(CDbTag& tag, int32_t value) {
    ValueNumber n{.i64 = 0};
    n.i32 = value;
    ApplyUpdate(tag, kValueInt32, n, {}, 0xC0, 0);
}

TEST(MqttSparkplug, BirthsDataSeqRebirthHistoricalAndDeath) {
    testing::TempHome home("mqsp");
    mqtest::Broker broker(home / "broker");
    ASSERT_TRUE(broker.Start());
    httest::HttpDb db;
    CMQChannel channel;
    channel.name = "mqtt";
    channel.port = broker.plain_port();
    channel.mqtt.client_id = "node1";
    channel.mqtt.sparkplug = true;
    channel.mqtt.sparkplug_group = "plant";
    channel.mqtt.publish_interval_ms = 10;
    channel.mqtt.max_message_bytes = 256;  // a few metrics a message: seq wraps soon
    channel.store_path = (home / "buffer.db").string();
    mqtest::Subscriber sub(broker.plain_port(), "spBv1.0/plant/+/node1/#", "sp-subscriber");
    ASSERT_TRUE(sub.WaitSubscribed());
    CDbTag* t1 = db.Tag("db.os1.g.t1");
    Update(*t1, -5);  // before the birth: the birth carries it
    ChannelContext context;
    context.db = &db.db;
    channel.Bind(db.db);
    channel.Start(context);
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && !channel.connected(); ++i) std::this_thread::sleep_for(10ms);
        return channel.connected();
    }());

    constexpr int kValues = 3000;
    for (int i = 0; i < kValues; ++i) {
        Update(*t1, i);
        if (i % 100 == 99) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return channel.buffered() == 0 && channel.buffered_changes() == kValues && !m.empty() &&
               m.back().topic.find("/DDATA/") != std::string::npos;
    }));

    // Rebirth on request.
    const fs::path rebirth = home / "rebirth.bin";
    ASSERT_EQ(
        std::system(("node '" + (testing::SourceDir() / "tests/peers/mqtt/sparkplug.js").string() +
                     "' rebirth '" + rebirth.string() + "'")
                        .c_str()),
        0);
    const size_t before_rebirth = sub.Messages().size();
    sub.Publish("spBv1.0/plant/NCMD/node1", testing::ReadWholeFile(rebirth));
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return m.size() >= before_rebirth + 3;  // NCMD itself, NBIRTH, DBIRTH os1 (and os2)
    }));

    // Data gathered while the broker is away is historical.
    broker.Stop();
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && channel.connected(); ++i) std::this_thread::sleep_for(10ms);
        return !channel.connected();
    }());
    for (int i = kValues; i < kValues + 10; ++i) Update(*t1, i);
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && channel.buffered_changes() < kValues + 10; ++i)
            std::this_thread::sleep_for(10ms);
        return channel.buffered_changes() == kValues + 10;
    }());
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && !(channel.connected() && channel.buffered() == 0); ++i)
            std::this_thread::sleep_for(10ms);
        return channel.buffered() == 0;
    }());
    channel.Stop();  // a clean leave sends the death certificate itself
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return !m.empty() && m.back().topic == "spBv1.0/plant/NDEATH/node1";
    }));

    // A QoS 1 redelivery by the broker after its restart repeats a whole message: seen once.
    std::vector<Received> once;
    std::set<std::string> seen;
    for (const Received& m : sub.Messages())
        if (seen.insert(m.topic + '\n' + m.payload).second) once.push_back(m);
    const auto decoded = Decode(once, home.path());
    ASSERT_EQ(decoded.size(), once.size());
    // The first session: NBIRTH seq 0 with bdSeq, then a DBIRTH per device with every metric.
    ASSERT_GE(decoded.size(), 3u);
    EXPECT_EQ(decoded[0].topic, "spBv1.0/plant/NBIRTH/node1");
    EXPECT_EQ(decoded[0].seq, 0);
    const std::string bd_seq = decoded[0].Value("bdSeq");
    EXPECT_EQ(decoded[0].Value("Node Control/Rebirth"), "false");
    EXPECT_EQ(decoded[1].topic, "spBv1.0/plant/DBIRTH/node1/os1");
    EXPECT_EQ(decoded[1].seq, 1);
    EXPECT_EQ(decoded[1].Value("g/t1"), "-5");
    EXPECT_EQ(decoded[1].metrics.size(), 4u);  // t1, T2, s3, ro
    EXPECT_EQ(decoded[2].topic, "spBv1.0/plant/DBIRTH/node1/os2");

    // Within a session seq counts up by one per message and wraps after 255; values in order.
    int expected_value = 0;
    int births = 0;
    bool wrapped = false;
    bool historical_seen = false;
    int previous_seq = -1;
    std::set<std::string> born;
    std::string last_birth, last_death;
    for (const Decoded& d : decoded) {
        if (EndsWith(d.topic, "/NCMD/node1")) continue;
        if (EndsWith(d.topic, "/NDEATH/node1")) {
            // The Will of an earlier session (sent by the broker when the next one took over) or
            // the clean leave's: either way it names a session that was born.
            EXPECT_TRUE(born.count(d.Value("bdSeq"))) << d.Value("bdSeq");
            last_death = d.Value("bdSeq");
            continue;
        }
        if (d.topic == "spBv1.0/plant/NBIRTH/node1") {
            ++births;
            born.insert(d.Value("bdSeq"));
            last_birth = d.Value("bdSeq");
            EXPECT_EQ(d.seq, 0);
            previous_seq = 0;
            continue;
        }
        EXPECT_EQ(d.seq, (previous_seq + 1) % 256) << d.topic;
        if (d.seq == 0) wrapped = true;
        previous_seq = d.seq;
        if (d.topic.find("/DBIRTH/") != std::string::npos && births == 2 &&
            EndsWith(d.topic, "os1")) {
            EXPECT_EQ(d.Value("g/t1"), std::to_string(kValues - 1));  // the rebirth's newest value
        }
        if (d.topic != "spBv1.0/plant/DDATA/node1/os1") continue;
        for (const auto& [name, value, historical, null] : d.metrics) {
            ASSERT_EQ(name, "g/t1");
            if (std::stoi(value) < expected_value) continue;  // QoS 1 redelivery
            ASSERT_EQ(std::stoi(value), expected_value);
            EXPECT_EQ(historical, expected_value >= kValues) << value;
            historical_seen = historical_seen || historical;
            ++expected_value;
        }
    }
    EXPECT_EQ(expected_value, kValues + 10);
    EXPECT_TRUE(wrapped);
    EXPECT_TRUE(historical_seen);
    EXPECT_EQ(births, 3);        // start, rebirth, reconnect
    EXPECT_EQ(born.size(), 2u);  // a rebirth keeps its session's number
    EXPECT_EQ(last_death, last_birth);
    EXPECT_NE(last_birth, bd_seq);
}

}  // namespace
}  // namespace kestrel
