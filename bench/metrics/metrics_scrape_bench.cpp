// What a scrape of a 100,000-tag gateway costs: the text built from the registry (time and
// bytes), the main thread's once-a-second count of bad-quality tags, and "/metrics" served by
// the HTTP channel against a minimal libmicrohttpd server that answers the same body (wrk, one
// connection, so the average latency is one scrape's). Usage: metrics_scrape_bench [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/http/http_bench_support.h"
#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/core/metrics.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

// 100 devices × 1,000 tags gives the 100,000-tag gateway.
constexpr int kDevices = 100;
constexpr int kTagsPerDevice = 1000;

// Returns the average wall time of one call in microseconds; runs must be positive.
double MicrosPer(int runs, const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) run();
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count() / runs;
}

int Main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    CDb db("/tmp");
    for (int d = 0; d < kDevices; ++d) {
        auto device = std::make_unique<CDbDevice>();
        device->name = "Device" + std::to_string(d);
        auto* group = device->AddGroup(device->NewGroup());
        group->name = "G";
        for (int t = 0; t < kTagsPerDevice; ++t) {
            auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
            tag->name = "T" + std::to_string(t);
            // Every tenth tag is bad, so the count finds 10,000 bad tags among 100,000.
            tag->value.quality = t % 10 == 0 ? kQualityBad : kQualityGood;
        }
        CDbDevice* added = db.AddDevice(std::move(device));
        // Before rendering, each device's metrics get a connected state and an applied count of
        // 123,456,789.
        added->metrics->NoteConnected(true);
        added->metrics->values_applied += 123456789;
    }
    db.BuildIndex();
    std::printf("gateway: %d devices, %zu tags\n", kDevices, db.TagCount());

    // The count's result is not kept; only its time is measured.
    const double count_us = MicrosPer(20, [&] { db.CountBadQuality(); });
    std::printf("bad-quality count afresh (main thread, at start-up and apply): %.0f us\n",
                count_us);

    CHTChannel channel;
    channel.name = "http";
    channel.pflg = kHttpServerMode;
    channel.listen_address = "127.0.0.1";
    channel.port = 0;
    channel.AttachMetrics();
    channel.Bind(db);
    channel.Start(ChannelContext{.db = &db});
    // The wait for the listener is at most 300 × 10 ms = 3 s.
    for (int i = 0; i < 300 && !channel.listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!channel.listening()) return 1;

    std::string body;
    // Each run renders into a new string, so the timing includes building a fresh buffer. The swap
    // leaves the last text in body for the reference server and for the byte and capacity figures.
    const double render_us = MicrosPer(2000, [&] {
        std::string fresh;
        Metrics().Render(fresh);
        body.swap(fresh);
    });
    std::printf("scrape text: %.1f us, %zu bytes (buffer %zu bytes)\n", render_us, body.size(),
                body.capacity());

    if (std::system("command -v wrk >/dev/null") != 0) {
        std::puts("wrk is not installed (scripts/install-deps.sh installs it)");
        channel.Stop();
        return 1;
    }
    // The reference serves the exact bytes just rendered, with the same content type.
    StaticServer reference(body, kMetricsContentType);
    std::printf("\n== reference: libmicrohttpd, static body, 1 connection, %d s\n", seconds);
    // With one connection, the time per scrape is 1e6 / rate: 2,000 scrapes/s is 500 us each.
    const double ref_rps =
        RunWrk("http://127.0.0.1:" + std::to_string(reference.port()) + "/metrics", seconds, 1);
    std::printf("\n== kestrel /metrics, 1 connection, %d s\n", seconds);
    const double our_rps = RunWrk(
        "http://127.0.0.1:" + std::to_string(channel.listening_port()) + "/metrics", seconds, 1);
    channel.Stop();
    std::printf(
        "\nreference  %.0f scrapes/s (%.1f us each)\nkestrel    %.0f scrapes/s (%.1f us each)\n"
        "ratio      %.2fx\n",
        ref_rps, ref_rps > 0 ? 1e6 / ref_rps : 0.0, our_rps, our_rps > 0 ? 1e6 / our_rps : 0.0,
        ref_rps > 0 ? our_rps / ref_rps : 0.0);
    return 0;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Main(argc, argv);
}
