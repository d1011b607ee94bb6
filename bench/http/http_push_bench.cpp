// Push throughput: value changes enter the HTTP channel at a fixed rate through NotifyChanged
// (as the tag model hands them on) and travel through the change pool, the push batches and the
// push client into a local libmicrohttpd receiver that parses every body. Each value carries its
// global sequence number, so the receiver sees any loss, duplicate or reordering.
// Usage: http_push_bench [values per second] [seconds] [tags]
#include <microhttpd.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/http/http_post.h"
#include "kestrel/channels/http/tests/test_support.h"
#include "kestrel/tagdb/value_update.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a libmicrohttpd server that gathers each POST body, parses it as JSON when the upload ends,
// and checks that every "val" in "asdu_list" is one more than the one before it, across all
// bodies. It uses one internal polling thread, so Count and next_ only ever run on that thread.
class CountingReceiver {
  public:
    // Port 0 lets the system choose a free port, which is read back from the daemon. OnDone is
    // registered so that each request's body buffer is freed however the request ends.
    CountingReceiver() {
        daemon_ =
            MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
                             &CountingReceiver::OnAccess, this, MHD_OPTION_NOTIFY_COMPLETED,
                             &CountingReceiver::OnDone, nullptr, MHD_OPTION_END);
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~CountingReceiver() { MHD_stop_daemon(daemon_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push"; }

    // These counters are atomic because Main reads them while the receiver thread writes them.
    std::atomic<uint64_t> values{0};
    std::atomic<uint64_t> out_of_sequence{0};
    std::atomic<uint64_t> bodies{0};
    std::atomic<size_t> largest{0};

  private:
    // The body is counted, and its size checked against largest, before parsing, so an unparsable
    // body still counts in bodies. After a mismatch, next_ resyncs to seq + 1, so one gap counts
    // once: the sequence 0,1,3,4 gives one out-of-sequence value at 3, and a repeat in 0,1,1 gives
    // one at the second 1.
    void Count(const std::string& body) {
        rapidjson::Document doc;
        doc.Parse(body.data(), body.size());
        ++bodies;
        if (body.size() > largest) largest = body.size();
        if (doc.HasParseError() || !doc.HasMember("asdu_list")) return;
        for (const auto& v : doc["asdu_list"].GetArray()) {
            const int64_t seq = v["val"].GetInt64();
            if (static_cast<uint64_t>(seq) != next_) ++out_of_sequence;
            next_ = static_cast<uint64_t>(seq) + 1;
            ++values;
        }
    }
    // libmicrohttpd calls this first with *state null (headers only), then once per uploaded
    // chunk, then once more with *size 0. Setting *size to 0 marks the chunk as consumed; the
    // first call only allocates the per-request buffer.
    static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char*, const char*, const char*,
                               const char* data, size_t* size, void** state) {
        if (*state == nullptr) {
            *state = new std::string;
            return MHD_YES;
        }
        auto* body = static_cast<std::string*>(*state);
        if (*size != 0) {
            body->append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        // Only the final call, after the whole body has arrived, counts it and answers 204 with an
        // empty body.
        static_cast<CountingReceiver*>(cls)->Count(*body);
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        const MHD_Result q = MHD_queue_response(c, 204, r);
        MHD_destroy_response(r);
        return q;
    }
    // Clearing *state after the delete keeps a second completion callback from freeing the buffer
    // twice.
    static void OnDone(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<std::string*>(*state);
        *state = nullptr;
    }
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    uint64_t next_ = 0;  // the receiver's single thread only
};

int Main(int argc, char** argv) {
    const uint64_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    // Tags are named across 50 areas, and each one is attached to device os1.
    const size_t tags = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;

    httest::HttpDb data;
    for (size_t i = 0; i < tags; ++i)
        data.Add(data.os1, "tag" + std::to_string(i),
                 "Plant.Area" + std::to_string(i % 50) + ".Tag" + std::to_string(i));
    data.db.BuildIndex();
    // Value number n goes to bound[n % tags], so with 10,000 tags every tag is rewritten once per
    // 10,000 values.
    std::vector<CDbTag*> bound;
    for (size_t i = 0; i < data.db.TagCount(); ++i)
        bound.push_back(data.db.TagAt(static_cast<int32_t>(i)));

    CountingReceiver receiver;
    CHTChannel channel;
    channel.pflg = kHttpPushMode;
    channel.url = receiver.Url();
    channel.Bind(data.db);
    channel.Start(ChannelContext{.db = &data.db});

    // With the defaults this is 100,000 × 30 = 3,000,000 values.
    const uint64_t total = rate * static_cast<uint64_t>(seconds);
    std::printf("pushing %llu values/s for %d s over %zu tags (%llu values)\n",
                static_cast<unsigned long long>(rate), seconds, bound.size(),
                static_cast<unsigned long long>(total));
    const auto begin = Clock::now();
    uint64_t sent = 0;
    // The number due is taken from elapsed time and not counted per wake. A late wake therefore
    // produces the whole backlog at once (about 100 values after a 1 ms sleep at 100,000/s), and
    // the rate does not drift.
    while (sent < total) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        const uint64_t due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate));
        for (; sent < due; ++sent) {
            CDbTag* tag = bound[sent % bound.size()];
            tag->value.kind = kValueInt64;
            // The value is the global sequence number, which is what the receiver checks.
            tag->value.number.i64 = static_cast<int64_t>(sent);
            tag->value.quality = kQualityGood;
            // time_sec moves on by one every rate values, and time_ms cycles from 0 to 999 with
            // the sequence.
            tag->value.time_sec = 1700000000 + static_cast<int32_t>(sent / rate);
            tag->value.time_ms = static_cast<uint16_t>(sent % 1000);
            NotifyChanged(*tag);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double produce_s = std::chrono::duration<double>(Clock::now() - begin).count();
    // Let the tail drain (bounded).
    const auto drain_start = Clock::now();
    // The wait allows at most 30 s after production ends for the receiver to reach total.
    while (receiver.values < total && Clock::now() - drain_start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double total_s = std::chrono::duration<double>(Clock::now() - begin).count();
    // The counters are read before Stop.
    const uint32_t posts = channel.push_client()->posts();
    const uint32_t posts_ok = channel.push_client()->posts_ok();
    const size_t pool_drops = channel.change_pool().Dropped();
    const size_t queue_drops = channel.monitor().CountOf("Push queue full");
    channel.Stop();

    std::printf("produced          %llu values in %.2f s (%.0f values/s)\n",
                static_cast<unsigned long long>(sent), produce_s, sent / produce_s);
    std::printf("receiver count    %llu values in %llu bodies, last at %.2f s\n",
                static_cast<unsigned long long>(receiver.values.load()),
                static_cast<unsigned long long>(receiver.bodies.load()), total_s);
    // This goes negative if the receiver counted more values than were sent, for example through
    // duplicates.
    std::printf("lost              %lld\n",
                static_cast<long long>(sent) - static_cast<long long>(receiver.values.load()));
    std::printf("out of sequence   %llu\n",
                static_cast<unsigned long long>(receiver.out_of_sequence.load()));
    std::printf("largest body      %zu bytes\n", receiver.largest.load());
    std::printf("posts             %u (%u accepted)\n", posts, posts_ok);
    std::printf("pool overflow     %zu values dropped; push queue overflows %zu\n", pool_drops,
                queue_drops);
    // The exit status is 0 only when every sent value arrived and none was out of sequence.
    return receiver.values == sent && receiver.out_of_sequence == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Main(argc, argv);
}
