// "/data" requests per second of the HTTP channel's server against a minimal libmicrohttpd
// server (one internal epoll thread) that answers every request with the same JSON body, bytes
// for bytes, that our server built for the device. wrk drives both with the same settings; the
// ratio is the last line. Usage: http_data_bench [seconds per run] [connections]
#include <microhttpd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/http/http_bench_support.h"
#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/tagdb/value_update.h"

namespace kestrel {
namespace {

constexpr size_t kTags = 100;

int Main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
    if (std::system("command -v wrk >/dev/null") != 0) {
        std::puts("wrk is not installed (scripts/install-deps.sh installs it)");
        return 1;
    }

    httest::HttpDb data;
    for (size_t i = data.os1->groups.front()->tags.size(); i < kTags; ++i)
        data.Add(data.os1, "tag" + std::to_string(i), "Plant.Unit.Tag" + std::to_string(i));
    data.db.BuildIndex();
    CHTChannel channel;
    channel.pflg = kHttpServerMode;
    channel.listen_address = "127.0.0.1";
    channel.port = 0;
    channel.Bind(data.db);
    channel.Start(ChannelContext{.db = &data.db});
    if (!httest::WaitFor([&] { return channel.listening(); })) return 1;
    for (size_t i = 0; i < data.db.TagCount(); ++i) {
        CDbTag* tag = data.db.TagAt(static_cast<int32_t>(i));
        tag->value.time_sec = 1700000000;
        tag->value.quality = kQualityGood;
        tag->value.kind = i % 2 == 0 ? kValueFloat64 : kValueInt32;
        if (i % 2 == 0)
            tag->value.number.f64 = 1000.0 / static_cast<double>(i + 3);
        else
            tag->value.number.i32 = static_cast<int32_t>(i * 31);
        NotifyChanged(*tag);
    }
    const std::string ours =
        "http://127.0.0.1:" + std::to_string(channel.listening_port()) + "/data?device=os1";
    httest::Reply reply;
    httest::WaitFor([&] {
        reply = httest::Fetch(ours);
        return reply.body.find("\"q\":255") == std::string::npos;
    });
    std::printf("device answer: %zu tags, %zu bytes\n", channel.devices()[0]->tags.size(),
                reply.body.size());

    StaticServer reference(reply.body, "application/json;charset=utf-8");
    const std::string ref_url =
        "http://127.0.0.1:" + std::to_string(reference.port()) + "/data?device=os1";
    std::printf("\n== reference: libmicrohttpd, static body, %d connections, %d s\n", connections,
                seconds);
    const double ref_rps = RunWrk(ref_url, seconds, connections);
    std::printf("\n== kestrel /data, %d connections, %d s\n", connections, seconds);
    const double our_rps = RunWrk(ours, seconds, connections);
    channel.Stop();
    std::printf("\nreference  %.0f requests/s\nkestrel    %.0f requests/s\nratio      %.2fx\n",
                ref_rps, our_rps, ref_rps > 0 ? our_rps / ref_rps : 0.0);
    return 0;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Main(argc, argv);
}
