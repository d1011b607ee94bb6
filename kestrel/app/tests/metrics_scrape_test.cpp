// "/metrics" of a running gateway: the demo project on the simulation OPC server, scraped over
// real HTTP; Prometheus's own checker reads the scrape.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "kestrel/app/app.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/gateway_fixture.h"
#include "kestrel/testing/temp_home.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// GET http://127.0.0.1:port/path; the status (0 when no answer came).
long Get(int port, const std::string& path, std::string* body, std::string* type = nullptr) {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    body->clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* content_type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
        if (type != nullptr) *type = content_type != nullptr ? content_type : "";
    }
    curl_easy_cleanup(curl);
    return status;
}

// The value of one sample (name with its labels, as printed); -1 when absent.
double SampleValue(const std::string& text, const std::string& series) {
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// Turns the gateway's loop until `done` or the time is up.
bool PumpUntil(CPollLoop& loop, int timeout_ms, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        loop.RunOnce(20);
    }
    return done();
}

// The demo with its ports moved to free ones; `http` 0 leaves the HTTP channel out.
void PrepareDemo(const testing::TempHome& home, int http, int rm) {
    const char* root = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root, nullptr);
    home.CopyFrom(fs::path(root) / "examples/demo");
    const fs::path list = home.project() / "ks_opc.xml";
    ASSERT_TRUE(testing::ReplaceInFile(list, "port=\"1502\"",
                                       "port=\"" + std::to_string(testing::FreePort()) + "\""));
    if (http > 0) {
        ASSERT_TRUE(
            testing::ReplaceInFile(list, "port=\"8080\"", "port=\"" + std::to_string(http) + "\""));
    } else {
        ASSERT_TRUE(testing::ReplaceInFile(list, "cflg=\"1\" pflg=\"1\"", "cflg=\"0\" pflg=\"1\""));
    }
    ASSERT_TRUE(testing::ReplaceInFile(home / "kestrel.xml", "port=\"9210\"",
                                       "port=\"" + std::to_string(rm) + "\""));
}

// Scraped twice while the demo runs: the checker passes the text, the values applied moved,
// and an apply (new device and channel objects) keeps the counters where they were.
TEST(MetricsScrape, DemoScrapePassesPromtoolMovesAndSurvivesAnApply) {
    testing::TempHome home("metrics");
    const int http = testing::FreePort();
    PrepareDemo(home, http, testing::FreePort());
    CPollLoop loop;
    testing::GatewayFixture gateway(loop, home.path());
    ASSERT_TRUE(gateway.Start());

    const std::string applied = "kestrel_device_values_applied_total{device=\"Demo\"}";
    std::string first, second, type;
    ASSERT_TRUE(PumpUntil(loop, 20000, [&] {
        return Get(http, "/metrics", &first, &type) == 200 &&
               SampleValue(first, "kestrel_device_connected{device=\"Demo\"}") == 1 &&
               SampleValue(first, applied) > 0;
    })) << first;
    EXPECT_EQ(type, "text/plain; version=0.0.4; charset=utf-8");
    PumpUntil(loop, 2500, [] { return false; });
    ASSERT_EQ(Get(http, "/metrics", &second), 200);
    EXPECT_GT(SampleValue(second, applied), SampleValue(first, applied));
    // The scrapes themselves were counted by the channel that served them.
    EXPECT_GE(SampleValue(second, "kestrel_channel_requests_total{channel=\"http\",kind=\"http\"}"),
              1);
    EXPECT_GT(SampleValue(second, "kestrel_main_tick_duration_seconds_count"), 0);
    EXPECT_EQ(second.find("tag="), std::string::npos);  // no series per tag
    // The remote monitor server is counted beside the project's channels, and stays at an apply.
    const std::string rm_clients =
        "kestrel_channel_clients{channel=\"RM\",kind=\"remote_monitor\"} 0";
    EXPECT_NE(second.find(rm_clients), std::string::npos) << second;

    const fs::path scrape = home / "scrape.txt";
    testing::WriteWholeFile(scrape, second);
    const std::string cache = KESTREL_PROMTOOL;
    if (!fs::exists(cache)) {
        GTEST_SKIP() << "promtool is not at " << cache
                     << " (scripts/install-promtool.sh could not unpack it): format not checked";
    }
    const std::string check = cache + " check metrics < " + scrape.string() + " 2>&1";
    std::string said;
    FILE* p = ::popen(check.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) said += buf;
    EXPECT_EQ(::pclose(p), 0) << said << second;

    const double before = SampleValue(second, applied);
    gateway.app().ApplyProjectFiles();
    std::string third;
    ASSERT_TRUE(PumpUntil(loop, 20000, [&] {
        return Get(http, "/metrics", &third) == 200 &&
               SampleValue(third, "kestrel_device_connected{device=\"Demo\"}") == 1;
    })) << third;
    EXPECT_GE(SampleValue(third, applied), before);
    EXPECT_GE(SampleValue(third, "kestrel_device_reconnects_total{device=\"Demo\"}"), 1);
    EXPECT_NE(third.find(rm_clients), std::string::npos) << third;
    gateway.Stop();
}

// No HTTP channel: the settings' own port serves "/metrics" and nothing else.
TEST(MetricsScrape, OwnPortServesMetricsWhenNoHttpChannelDoes) {
    testing::TempHome home("metrics-port");
    PrepareDemo(home, 0, testing::FreePort());
    fs::remove(home / "opcsim.xml");  // no device needs to run
    const int port = testing::FreePort();
    ASSERT_TRUE(testing::ReplaceInFile(
        home / "kestrel.xml", "</root>",
        "<metrics port=\"" + std::to_string(port) + "\" bind=\"127.0.0.1\"/>\n</root>"));
    CPollLoop loop;
    testing::GatewayFixture gateway(loop, home.path());
    ASSERT_TRUE(gateway.Start());
    std::string body;
    ASSERT_EQ(Get(port, "/metrics", &body), 200);
    EXPECT_NE(body.find("kestrel_process_uptime_seconds "), std::string::npos) << body;
    EXPECT_EQ(Get(port, "/data?device=Demo", &body), 403);
    gateway.Stop();
    EXPECT_EQ(Get(port, "/metrics", &body), 0);  // gone with the gateway
}

}  // namespace
}  // namespace kestrel
