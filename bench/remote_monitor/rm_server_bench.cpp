// The remote monitor server under load, in one run: 64 sessions, each registered to 10,000 tags
// of a 100,000-tag database, with 100,000 value changes per second spread over all tags for
// 10 s. One client thread reads every session and counts the records. Printed: records per
// second per session (with the count expected, so a loss shows), the main thread's time per
// 50 ms tick, the I/O thread's share, and as the peer zlib alone compressing the same page
// bytes (the pages the client received, inflated). Then the configuration answer of the
// 100,000 tags, and memory per idle session and per registered tag.
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/core/log.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/remote_monitor/rm_client_mgr.h"
#include "kestrel/remote_monitor/rm_frame.h"
#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_peer.h"
#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/remote_monitor/rm_session.h"
#include "kestrel/tagdb/model.h"
#include "kestrel/tagdb/time_convert.h"
#include "kestrel/tagdb/value_update.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTags = 100000;
constexpr int kGroups = 10;
constexpr int kSessions = 64;
constexpr int kChangesPerSecond = 100000;
constexpr int kTickMs = 50;
constexpr int kChangesPerTick = kChangesPerSecond * kTickMs / 1000;
constexpr int kSeconds = 10;
// Session i registers every tag whose index has the same remainder modulo 10: 10,000 tags.
constexpr int kStride = 10;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

size_t HeapInUse() {
    return mallinfo2().uordblks;
}

void BuildDb(CDb& db) {
    auto d = std::make_unique<CDbDevice>();
    d->name = "Plant";
    d->description = "演示工厂";
    CDbDevice* device = db.AddDevice(std::move(d));
    const int per_group = kTags / kGroups;
    for (int g = 0; g < kGroups; ++g) {
        auto* group = device->AddGroup(device->NewGroup());
        group->name = "Area" + std::to_string(g);
        for (int t = 0; t < per_group; ++t) {
            auto* tag = group->AddTag(group->NewTag());
            tag->name = "Tag" + std::to_string(g * per_group + t);
            tag->item_id = "Plant.Area" + std::to_string(g) + ".Tag" + std::to_string(t);
            if (t % 10 == 0) tag->description = "温度测点";
            tag->access_rights = 3;
        }
    }
    db.dbver = 1;
    db.BuildIndex();
}

std::string NameOf(const CDb& db, int index) {
    const CDbTag* tag = db.TagAt(index);
    return "db.Plant." + tag->group()->name + "." + tag->name;
}

// Runs the loop and the tick until `done` holds.
bool Serve(IMainLoop& loop, CRMClientMgr& server, const std::function<bool()>& done) {
    auto& poll_loop = static_cast<CPollLoop&>(loop);
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        poll_loop.RunOnce(1);
        server.Tick();
    }
    return done();
}

bool Login(CPollLoop& loop, CRMClientMgr& server, CRMPeer& peer, int port, int i) {
    if (!peer.Connect("127.0.0.1", port)) return false;
    RMLoginRecord login;
    login.protocol = kRMProtocolCode;
    login.client_kind = 1;
    login.client_name = "bench";
    login.instance = i;
    CFSArchive payload(256, 4096, CFSArchive::StringLength::k32);
    EncodeLogin(login, payload);
    peer.Send(kRMLogin, payload);
    RMMessage m;
    return Serve(loop, server, [&] {
        peer.Pump(0);
        return peer.Take(kRMLogin, m);
    });
}

bool RegisterAll(CPollLoop& loop, CRMClientMgr& server, CDb& db, CRMPeer& peer, int session) {
    RMRegisterRequest request;
    for (int t = session % kStride; t < kTags; t += kStride)
        request.entries.push_back({NameOf(db, t), 0, kRMWantDouble, t, 0});
    CFSArchive payload(1 << 20, 1 << 20, CFSArchive::StringLength::k32);
    EncodeRegisterRequest(request, payload);
    peer.Send(kRMRegister, payload);
    RMMessage m;
    return Serve(loop, server, [&] {
        peer.Pump(0);
        return peer.Take(kRMRegister, m);
    });
}

struct ClientStats {
    std::vector<uint64_t> records = std::vector<uint64_t>(kSessions, 0);
    std::vector<std::vector<uint8_t>> kept_pages;  // the last second's pages, inflated
    uint64_t pages = 0;
};

// Reads every session until told to stop, then until the sockets stay quiet.
void ReadAll(std::vector<CRMPeer>& peers, ClientStats& stats, std::atomic<bool>& stop,
             size_t keep) {
    std::vector<std::vector<uint8_t>> ring;
    size_t next = 0;
    auto quiet_since = Clock::now();
    for (;;) {
        bool any = false;
        for (int i = 0; i < kSessions; ++i) {
            peers[i].Pump(0);
            RMMessage m;
            while (peers[i].Take(kRMDataPage, m)) {
                any = true;
                int32_t dbver = 0;
                std::vector<RMValue> records;
                CFSArchive in = PayloadReader(m.payload);
                if (DecodeDataPage(in, dbver, records) != DecodeStatus::kOk) continue;
                stats.records[i] += records.size();
                ++stats.pages;
                // The page as the server built it: header and payload, before compression.
                std::vector<uint8_t> raw(kRMHeaderSize, 0);
                raw.insert(raw.end(), m.payload.begin(), m.payload.end());
                if (ring.size() < keep) {
                    ring.push_back(std::move(raw));
                } else {
                    ring[next] = std::move(raw);
                    next = (next + 1) % keep;
                }
            }
        }
        if (any) quiet_since = Clock::now();
        if (stop.load() && Clock::now() - quiet_since > std::chrono::milliseconds(500)) break;
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stats.kept_pages = std::move(ring);
}

void LoadBenchmark(CDb& db) {
    CPollLoop loop;
    CRMClientMgr server(db, loop, RMServerOptions{0, true});
    server.Tick();
    const int port = server.local_port();

    const size_t heap_before = HeapInUse();
    std::vector<CRMPeer> peers(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        if (!Login(loop, server, peers[i], port, i)) {
            std::fprintf(stderr, "login %d failed\n", i);
            return;
        }
    }
    Serve(loop, server, [&] { return server.session_count() == kSessions; });
    const size_t heap_sessions = HeapInUse();
    for (int i = 0; i < kSessions; ++i) {
        if (!RegisterAll(loop, server, db, peers[i], i)) {
            std::fprintf(stderr, "register %d failed\n", i);
            return;
        }
    }
    const size_t heap_registered = HeapInUse();
    GeneralLogQueue().TakeAll();

    std::atomic<bool> stop{false};
    ClientStats stats;
    std::thread reader([&] { ReadAll(peers, stats, stop, kSessions * 1000 / kTickMs); });

    std::vector<uint64_t> expected(kSessions, 0);
    std::vector<double> tick_ms;
    double update_total = 0, tick_total = 0;
    const int ticks = kSeconds * 1000 / kTickMs;
    int next_tag = 0;
    ValueNumber number{.i64 = 0};
    const auto begin = Clock::now();
    auto due = begin;
    for (int t = 0; t < ticks; ++t) {
        due += std::chrono::milliseconds(kTickMs);
        const auto t0 = Clock::now();
        // The changes of 50 ms, applied as the drain of pool 1 applies them.
        for (int c = 0; c < kChangesPerTick; ++c) {
            CDbTag& tag = *db.TagAt(next_tag);
            number.f64 = t * 0.5 + c;
            ApplyUpdate(tag, kValueFloat64, number, {}, 0xC0,
                        UnixToFileTime(1700000000 + t / 20, static_cast<uint16_t>(t % 20 * 50)));
            next_tag = (next_tag + 1) % kTags;
        }
        const auto t1 = Clock::now();
        loop.RunOnce(0);
        server.Tick();
        const auto t2 = Clock::now();
        update_total += Ms(t1 - t0);
        tick_total += Ms(t2 - t1);
        tick_ms.push_back(Ms(t2 - t0));
        GeneralLogQueue().TakeAll();  // the output pane's share is not the server's
        std::this_thread::sleep_until(due);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (int i = 0; i < kSessions; ++i)
        expected[i] = static_cast<uint64_t>(ticks) * kChangesPerTick / kStride;
    // Let the last pages arrive.
    for (int i = 0; i < 20; ++i) {
        loop.RunOnce(kTickMs);
        server.Tick();
    }
    stop = true;
    reader.join();

    uint64_t min_records = UINT64_MAX, total_records = 0, total_expected = 0;
    for (int i = 0; i < kSessions; ++i) {
        min_records = std::min(min_records, stats.records[i]);
        total_records += stats.records[i];
        total_expected += expected[i];
    }
    std::sort(tick_ms.begin(), tick_ms.end());
    const double main_per_tick = (update_total + tick_total) / ticks;

    // The peer: zlib alone compressing the same page bytes, one deflate stream reused.
    CRMDeflater deflater;
    size_t raw_bytes = 0, zipped_bytes = 0;
    const auto z0 = Clock::now();
    for (const auto& page : stats.kept_pages) {
        const size_t payload = page.size() - kRMHeaderSize;
        if (deflater.Compress(page.data() + kRMHeaderSize, payload, payload + kRMDeflateSlack))
            zipped_bytes += deflater.output().size();
        raw_bytes += page.size();
    }
    const double zlib_ms = Ms(Clock::now() - z0);
    const double kept_ticks = static_cast<double>(stats.kept_pages.size()) / kSessions;
    const double zlib_per_tick = zlib_ms / std::max(1.0, kept_ticks);

    std::printf("load: %d sessions x %d tags of %d, %d changes/s, %.1f s\n", kSessions,
                kTags / kStride, kTags, kChangesPerSecond, seconds);
    std::printf("records delivered: %llu of %llu expected (%s)\n",
                static_cast<unsigned long long>(total_records),
                static_cast<unsigned long long>(total_expected),
                total_records == total_expected ? "none lost" : "LOST");
    std::printf("records per second per session: %.0f (lowest session %.0f)\n",
                total_records / seconds / kSessions, min_records / seconds);
    std::printf("pages: %llu, %.1f KB raw per page, compressed to %.0f%%\n",
                static_cast<unsigned long long>(stats.pages),
                raw_bytes / 1024.0 / std::max<size_t>(1, stats.kept_pages.size()),
                100.0 * zipped_bytes / std::max<size_t>(1, raw_bytes));
    std::printf(
        "main thread per tick: %.2f ms (value changes and records %.2f, server tick %.2f);"
        " median %.2f, p99 %.2f, max %.2f\n",
        main_per_tick, update_total / ticks, tick_total / ticks, tick_ms[tick_ms.size() / 2],
        tick_ms[tick_ms.size() * 99 / 100], tick_ms.back());
    std::printf("zlib alone on the same page bytes: %.2f ms per tick\n", zlib_per_tick);
    std::printf(
        "memory: %.1f KB per idle session, %.0f bytes per registered tag\n",
        (heap_sessions - heap_before) / 1024.0 / kSessions,
        static_cast<double>(heap_registered - heap_sessions) / kSessions / (kTags / kStride));
    std::printf("ratio main thread per tick / zlib alone per tick: %.2fx\n",
                main_per_tick / zlib_per_tick);
}

void ConfigurationBenchmark(const CDb& db) {
    constexpr int kRounds = 5;
    CRMDeflater deflater;
    double build_ms = 0, finish_ms = 0;
    size_t raw = 0, finished = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = Clock::now();
        CFSArchive frame = ConfigurationFrame(db);
        std::vector<uint8_t> bytes = frame.TakeBytes();
        const auto t1 = Clock::now();
        raw = bytes.size();
        FinishFrame(bytes, deflater);
        const auto t2 = Clock::now();
        finished = bytes.size();
        build_ms += Ms(t1 - t0);
        finish_ms += Ms(t2 - t1);
    }
    std::printf(
        "configuration answer, %d tags: built in %.1f ms, %.2f MB; compressed in %.1f ms "
        "to a %.2f MB frame\n",
        kTags, build_ms / kRounds, raw / 1048576.0, finish_ms / kRounds, finished / 1048576.0);
}

}  // namespace
}  // namespace kestrel

int main() {
    kestrel::CSysClock clock;
    kestrel::CDb db("/nonexistent");
    kestrel::BuildDb(db);
    kestrel::ConfigurationBenchmark(db);
    kestrel::LoadBenchmark(db);
    return 0;
}
