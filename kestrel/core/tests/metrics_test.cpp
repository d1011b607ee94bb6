// The metrics registry and its text form: what a scrape shows and what an apply keeps.
#include "kestrel/core/metrics.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kestrel {
namespace {

std::string Rendered(const CMetricsRegistry& registry) {
    std::string out;
    registry.Render(out);
    return out;
}

// Every sample line is "name{labels} number" or "name number", and every family it belongs to
// was announced by HELP and TYPE lines before it.
TEST(Metrics, EveryLineIsAFamilyHeaderOrASampleOfAnAnnouncedFamily) {
    CMetricsRegistry registry;
    auto device = registry.Device("Boiler \"A\"\\1");
    device->values_applied += 7;
    device->writes.Count(WriteOutcome::kRefused);
    auto channel = registry.Channel("web", "http");
    channel->requests += 3;
    registry.tick().Observe(700);      // 0.7 ms
    registry.tick().Observe(2000000);  // 2 s: above every bound
    const std::string text = Rendered(registry);

    const std::regex header(R"(# (HELP|TYPE) (kestrel_[a-z_]+) .+)");
    const std::regex sample(R"((kestrel_[a-z_]+)(\{.*\})? -?[0-9.e+]+)");
    std::string announced;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the last line has no line feed";
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, header)) {
            announced = m[2];
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
        EXPECT_EQ(m[1].str().rfind(announced, 0), 0u) << line;
    }
    EXPECT_NE(
        text.find("kestrel_device_values_applied_total{device=\"Boiler \\\"A\\\"\\\\1\"} 7\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("kestrel_device_writes_total{device=\"Boiler \\\"A\\\"\\\\1\",result="
                        "\"refused\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("kestrel_channel_requests_total{channel=\"web\",kind=\"http\"} 3\n"),
              std::string::npos);
    // Cumulative buckets: the 0.7 ms tick is in every bucket from 1 ms on, the 2 s one only in
    // +Inf.
    EXPECT_NE(text.find("kestrel_main_tick_duration_seconds_bucket{le=\"0.0005\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("kestrel_main_tick_duration_seconds_bucket{le=\"0.001\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("kestrel_main_tick_duration_seconds_bucket{le=\"1\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("kestrel_main_tick_duration_seconds_bucket{le=\"+Inf\"} 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("kestrel_main_tick_duration_seconds_count 2\n"), std::string::npos);
    // A channel kind without a figure (no clients counted) shows no sample for it.
    EXPECT_EQ(text.find("kestrel_channel_clients{"), std::string::npos);
}

// An apply makes new device and channel objects: the same names find the same counters, and a
// name the new configuration lacks leaves the output.
TEST(Metrics, CountersSurviveAnApplyAndRemovedNamesLeave) {
    CMetricsRegistry registry;
    registry.Device("Plant")->values_applied += 5;
    registry.Device("Old")->values_applied += 1;
    registry.Channel("mb", "modbus")->requests += 2;
    registry.Channel("web", "http")->requests += 1;

    registry.RetainDevices({"Plant"});
    registry.RetainChannels({"mb"});
    EXPECT_EQ(registry.Device("Plant")->values_applied.load(), 5u);
    EXPECT_EQ(registry.Channel("mb", "modbus")->requests.load(), 2u);
    const std::string text = Rendered(registry);
    EXPECT_EQ(text.find("\"Old\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"web\""), std::string::npos) << text;
    // A channel that changed its kind under the same name starts afresh.
    EXPECT_EQ(registry.Channel("mb", "http")->requests.load(), 0u);
}

// A session after the first is a reconnect; the first is not.
TEST(Metrics, ReconnectsCountSessionsAfterTheFirst) {
    DeviceMetrics m;
    m.NoteConnected(true);
    EXPECT_EQ(m.connected.load(), 1);
    EXPECT_EQ(m.reconnects.load(), 0u);
    m.NoteConnected(false);
    m.NoteConnected(true);
    m.NoteConnected(false);
    EXPECT_EQ(m.connected.load(), 0);
    EXPECT_EQ(m.reconnects.load(), 1u);
}

TEST(Metrics, ProcessFiguresAreRead) {
    const ProcessFigures f = ReadProcessFigures();
    EXPECT_GT(f.resident_bytes, 0);
    EXPECT_GE(f.threads, 1);
    EXPECT_GE(f.open_fds, 3);  // at least the standard streams
}

}  // namespace
}  // namespace kestrel
