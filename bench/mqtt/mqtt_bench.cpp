// MQTT channel throughput. Live: a fixed rate of changes (default 100,000/s over 1,000 tags)
// applied to run tags the way the drain applies them, published at QoS 1 through a local mosquitto
// to a subscriber that counts them: changes delivered per second, messages per second, p99 from the
// update to the subscriber's receipt. Outage: the broker stopped for a while (default 60 s) at
// 10,000 changes/s, then started: how fast the backlog drains once the session is up. Peer: a
// plain libmosquitto publisher sending as many messages with one of the gateway's payloads to the
// same subscriber at QoS 1 with the same window; time and this process's CPU are compared.
//   mqtt_bench [live seconds] [outage seconds]
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <rapidjson/document.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrel/channels/mqtt/mq_channel.h"
#include "kestrel/channels/mqtt/tests/mq_test_support.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/testing/temp_home.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
// Drive applies change n to tag n % kTags, so at the live rate of 100,000 changes a second each of
// the 1000 tags changes 100 times a second.
constexpr int kTags = 1000;
// The QoS 1 window, used both as the channel's max_inflight and as the peer publisher's limit on
// unacknowledged messages, so the two publishers are compared under the same window.
constexpr int kInflight = 64;

// Steady-clock microseconds; only differences matter: the time Drive applied a value against the
// time the subscriber received it, both in this process.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// Counts values and messages; a value's number says when it was applied.
struct Counter {
    // Guards latency_us, sample and the sent_us pointer between the subscriber's network thread
    // and Main, which nulls sent_us before the peer phase.
    std::mutex mu;
    // Indexed by a value's sequence number and holding NowUs at the moment Drive applied it; while
    // it is null, values are counted but no latency is recorded.
    std::vector<int64_t>* sent_us = nullptr;
    std::vector<int64_t> latency_us;
    std::atomic<uint64_t> values{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};
    std::string sample;  // one payload as received, for the peer to send again
    // Runs on the subscriber's network thread. Payloads that are not JSON objects with a "values"
    // member are dropped and not counted at all.
    void OnMessage(const mosquitto_message* m) {
        rapidjson::Document doc;
        doc.Parse(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("values")) return;
        // Taken once per message, so every value in one message shares the same receipt time.
        const int64_t now = NowUs();
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& v : doc["values"].GetArray()) {
            // Drive writes the sequence number as the tag's value, so "v" maps each received value
            // back to its entry in sent_us.
            const int64_t n = v["v"].GetInt64();
            // Only numbers inside sent_us are timed. Example: with the defaults, sent_us has
            // 1,600,000 entries, so any n from 0 to 1,599,999 gets a latency.
            if (sent_us != nullptr && n >= 0 && static_cast<size_t>(n) < sent_us->size())
                latency_us.push_back(now - (*sent_us)[static_cast<size_t>(n)]);
            values.fetch_add(1, std::memory_order_relaxed);
        }
        messages.fetch_add(1, std::memory_order_relaxed);
        // Only the first payload received is kept; the peer later sends exactly these bytes again.
        if (sample.empty()) sample.assign(static_cast<const char*>(m->payload), m->payloadlen);
        bytes.fetch_add(static_cast<uint64_t>(m->payloadlen), std::memory_order_relaxed);
    }
};

mosquitto* Subscribe(int port, const char* filter, Counter& counter) {
    // clean_session false, together with the session expiry set below, asks the broker to keep
    // this client's subscription and its queued QoS 1 messages across reconnects.
    mosquitto* mosq = mosquitto_new("bench-subscriber", false, &counter);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(
        mosq, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
            static_cast<Counter*>(self)->OnMessage(m);
        });
    // Subscribes on every connect, reconnects after the broker restart included. bench/# at QoS 1
    // covers both the channel's topics and bench/peer.
    mosquitto_connect_v5_callback_set(
        mosq, [](mosquitto* m, void*, int, int, const mosquitto_property*) {
            mosquitto_subscribe_v5(m, nullptr, "bench/#", 1, 0, nullptr);
        });
    (void)filter;
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
    // Keepalive 30 s; the session expiry property is freed right after, once the connect call has
    // taken it.
    mosquitto_connect_bind_v5(mosq, "127.0.0.1", port, 30, nullptr, props);
    mosquitto_property_free_all(&props);
    // From here a background thread runs the network loop and the callbacks, and it reconnects on
    // its own after the broker comes back.
    mosquitto_loop_start(mosq);
    return mosq;
}

// Polls every 5 ms until the subscriber has counted n values or the deadline passes; the return
// value tells whether n was reached.
bool WaitValues(Counter& c, uint64_t n, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (c.values.load() < n && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return c.values.load() >= n;
}

// Applies `rate` changes a second for `seconds`, round-robin over the tags; value = sequence no.
void Drive(std::vector<CDbTag*>& tags, int rate, int seconds, int64_t first,
           std::vector<int64_t>& sent_us) {
    // Example: 100,000 a second for 10 s gives 1,000,000 changes, numbered first to first +
    // 999,999.
    const int64_t total = static_cast<int64_t>(rate) * seconds;
    const auto start = Clock::now();
    for (int64_t i = 0; i < total; ++i) {
        // Paced per millisecond: the rate holds over the run, bursts stay below a millisecond.
        if (i % (rate / 1000) == 0) {
            // Due time of change i. Example: i = 100 at 100,000 a second is due 1000 µs after
            // start.
            const auto due = start + std::chrono::microseconds(i * 1000000 / rate);
            std::this_thread::sleep_until(due);
        }
        // Outage numbers continue after the live ones (first = live_total), so every change has
        // its own slot in sent_us.
        const int64_t n = first + i;
        // Stamped before the update, so the measured latency covers ApplyUpdate, the channel's
        // publish path, the broker and the subscriber.
        sent_us[static_cast<size_t>(n)] = NowUs();
        ValueNumber v{.i64 = n};
        ApplyUpdate(*tags[static_cast<size_t>(n % kTags)], kValueInt64, v, {}, 0xC0, 0);
    }
}

// User plus system CPU of the whole process, all threads together, so the subscriber's thread
// counts in both the drain figure and the peer figure.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Quantile(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]);
}

int Main(int argc, char** argv) {
    // A missing argument gives the default; a non-numeric or zero argument becomes 1 through atoi
    // and std::max.
    const int live_sec = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int outage_sec = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    constexpr int kLiveRate = 100000;
    constexpr int kOutageRate = 10000;
    testing::TempHome home("mqbench");
    mqtest::Broker broker(home / "broker");
    if (!broker.Start()) {
        std::puts("mosquitto did not start");
        return 1;
    }
    // One device "bench" with group "g" and tags t0 to t999; the index must be built before TagAt
    // is called.
    CDb db((home / "xoproject").string());
    auto device = std::make_unique<CDbDevice>();
    device->name = "bench";
    CDbDevice* dev = db.AddDevice(std::move(device));
    IBaseGroup* group = dev->AddGroup(dev->NewGroup());
    group->name = "g";
    for (int i = 0; i < kTags; ++i) group->AddTag(group->NewTag())->name = "t" + std::to_string(i);
    db.BuildIndex();
    std::vector<CDbTag*> tags;
    for (int i = 0; i < kTags; ++i) tags.push_back(db.TagAt(i));

    const int64_t live_total = static_cast<int64_t>(kLiveRate) * live_sec;
    const int64_t outage_total = static_cast<int64_t>(kOutageRate) * outage_sec;
    // One slot per sequence number across both phases: with the defaults, 1,000,000 live plus
    // 600,000 outage slots.
    std::vector<int64_t> sent_us(static_cast<size_t>(live_total + outage_total));
    Counter counter;
    // Set before subscribing, so even the first message received is timed.
    counter.sent_us = &sent_us;
    mosquitto_lib_init();
    mosquitto* sub = Subscribe(broker.plain_port(), "bench/#", counter);
    // Gives the subscriber time to connect and subscribe before the channel publishes anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    CMQChannel channel;
    channel.name = "bench";
    channel.port = broker.plain_port();
    channel.mqtt.client_id = "bench-gw";
    // With device "bench" and group "g", this template names topics under bench/, which the
    // subscriber's bench/# matches.
    channel.mqtt.topic = "bench/{device}/{group}";
    channel.mqtt.publish_interval_ms = 50;
    channel.mqtt.max_inflight = kInflight;
    channel.mqtt.buffer_mb = 1024;
    // The outage backlog is kept in this file, in the temporary home.
    channel.store_path = (home / "buffer.db").string();
    ChannelContext context;
    context.db = &db;
    channel.Bind(db);
    channel.Start(context);
    while (!channel.connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::printf(
        "MQTT channel, QoS 1, local mosquitto (the machine's CPUs are shared: figures vary)\n");
    // live_s is measured from the start of Drive to the last value received, so it includes
    // delivery after Drive returns.
    const auto t0 = Clock::now();
    Drive(tags, kLiveRate, live_sec, 0, sent_us);
    const bool all = WaitValues(counter, static_cast<uint64_t>(live_total), 120);
    const double live_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t live_messages = counter.messages.load();
    // Average payload size; std::max keeps the divisor at least 1 when no message arrived.
    const double message_size = static_cast<double>(counter.bytes.load()) /
                                static_cast<double>(std::max<uint64_t>(live_messages, 1));
    std::printf(
        "live: %lld changes at %d/s for %d s: %s, %.0f changes/s delivered, %.0f messages/s, "
        "p50 %.1f ms, p99 %.1f ms (update to receipt), %.0f bytes a message\n",
        static_cast<long long>(live_total), kLiveRate, live_sec,
        all ? "all delivered" : "NOT all delivered",
        static_cast<double>(counter.values.load()) / live_s,
        static_cast<double>(live_messages) / live_s, Quantile(counter.latency_us, 0.5) / 1000,
        Quantile(counter.latency_us, 0.99) / 1000, message_size);

    // Outage: the subscriber's session keeps the backlog's place at the broker.
    broker.Stop();
    // Driven while the broker is down, so these changes can only go into the channel's buffer.
    Drive(tags, kOutageRate, outage_sec, live_total, sent_us);
    // Waits, with no deadline, until the channel reports every change of both phases as buffered,
    // so the drain starts from a known backlog.
    while (channel.buffered_changes() < static_cast<uint64_t>(live_total + outage_total))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t backlog_messages = channel.buffered();
    // Snapshot so that the drain rate counts only values received after the broker restart.
    const uint64_t before = counter.values.load();
    broker.Start();
    // The drain is timed from the new session: the reconnect back-off is not the drain's cost.
    const auto r0 = Clock::now();
    while (!channel.connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // d0 is taken after connected() is true, so the reconnect delay d0 - r0 is reported apart from
    // the drain.
    const auto d0 = Clock::now();
    const double drain_cpu0 = CpuSeconds();
    const bool drained = WaitValues(counter, static_cast<uint64_t>(live_total + outage_total), 600);
    const double drain_s = std::chrono::duration<double>(Clock::now() - d0).count();
    const double drain_cpu = CpuSeconds() - drain_cpu0;
    // Example: 600,000 values drained in 6 s gives 100,000 changes a second, printed as 10.0x the
    // outage rate of 10,000.
    const double drain_rate = static_cast<double>(counter.values.load() - before) / drain_s;
    std::printf(
        "outage: %d s at %d/s, %llu messages buffered; reconnected %.2f s after the broker came "
        "back; drained %s in %.2f s: %.0f changes/s (%.1fx the live rate of the outage), %.0f "
        "messages/s, %.3f ms CPU a message (this process, subscriber included)\n",
        outage_sec, kOutageRate, static_cast<unsigned long long>(backlog_messages),
        std::chrono::duration<double>(d0 - r0).count(), drained ? "all" : "NOT all", drain_s,
        drain_rate, drain_rate / kOutageRate, static_cast<double>(backlog_messages) / drain_s,
        drain_cpu * 1000 / static_cast<double>(std::max<uint64_t>(backlog_messages, 1)));
    // The channel is stopped before the peer phase, so only the peer's messages reach the
    // subscriber from here on.
    channel.Stop();
    {
        // Nulled under the lock: the peer's payload repeats old sequence numbers, and timing them
        // against sent_us would add false latencies.
        std::lock_guard<std::mutex> lock(counter.mu);
        counter.sent_us = nullptr;
    }

    // Peer: the same number of messages with the same payload to the same subscriber, QoS 1, the
    // same window: the broker path's limit.
    mosquitto* pub = mosquitto_new("bench-peer", true, nullptr);
    mosquitto_int_option(pub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_max_inflight_messages_set(pub, kInflight);
    std::atomic<uint64_t> acked{0};
    // The publish callback fires once the broker acknowledges a QoS 1 message, so acked counts
    // PUBACKs.
    mosquitto_user_data_set(pub, &acked);
    mosquitto_publish_v5_callback_set(pub,
                                      [](mosquitto*, void* a, int, int, const mosquitto_property*) {
                                          static_cast<std::atomic<uint64_t>*>(a)->fetch_add(1);
                                      });
    // No loop thread is started for the peer; its network work happens only in the mosquitto_loop
    // calls below, on this thread.
    mosquitto_connect(pub, "127.0.0.1", broker.plain_port(), 30);
    const std::string payload = counter.sample;
    // As many messages as the channel had buffered, and at least 1.
    const uint64_t n = std::max<uint64_t>(backlog_messages, 1);
    // The subscriber's message total once every peer message has arrived.
    const uint64_t peer_expected = counter.messages.load() + n;
    const auto p0 = Clock::now();
    const double peer_cpu0 = CpuSeconds();
    // i - acked is the number in flight; at kInflight it loops with 1 ms waits until a PUBACK
    // frees a slot.
    for (uint64_t i = 0; i < n; ++i) {
        while (i - acked.load() >= kInflight) mosquitto_loop(pub, 1, 1);
        mosquitto_publish_v5(pub, nullptr, "bench/peer", static_cast<int>(payload.size()),
                             payload.data(), 1, false, nullptr);
        // A non-blocking pass to send the message and read any acknowledgements.
        mosquitto_loop(pub, 0, 1);
    }
    while (acked.load() < n) mosquitto_loop(pub, 1, 1);
    // After every PUBACK, waits up to 60 s for the subscriber to receive them all.
    const auto received_end = Clock::now() + std::chrono::seconds(60);
    while (counter.messages.load() < peer_expected && Clock::now() < received_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Measured up to the last receipt (or the deadline), matching how drain_s ends.
    const double peer_s = std::chrono::duration<double>(Clock::now() - p0).count();
    const double peer_cpu = CpuSeconds() - peer_cpu0;
    std::printf(
        "peer: plain libmosquitto publisher, %llu messages of %zu bytes at QoS 1 to the same "
        "subscriber: %.0f messages/s, %.3f ms CPU a message (this process, subscriber "
        "included)\n",
        static_cast<unsigned long long>(n), payload.size(), static_cast<double>(n) / peer_s,
        peer_cpu * 1000 / static_cast<double>(n));
    // The 1e-9 floor keeps the CPU ratio finite when the peer's measured CPU is zero.
    std::printf(
        "gateway per message in the drain: %.2fx the plain publisher's time, %.2fx its CPU\n",
        drain_s / peer_s, drain_cpu / std::max(peer_cpu, 1e-9));
    mosquitto_destroy(pub);
    // The subscriber is disconnected before its loop thread is stopped; with force false,
    // loop_stop waits for that thread to end.
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    return 0;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Main(argc, argv);
}
