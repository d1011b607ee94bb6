// The remote monitor server under load, in one run: 64 sessions, each registered to 10,000 tags
// of a 100,000-tag database, with 100,000 value changes per second spread over all tags for
// 10 s. The clients run in a child process and count the records. Printed: records per
// second per session (with the count expected, so a loss shows), the main thread's time per
// 50 ms tick, the I/O thread's share, and as the peer zlib alone compressing the same page
// bytes (the pages the client received, inflated). Then the configuration answer of the
// 100,000 tags, and memory per idle session and per registered tag.
#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
#include "kestrel/tagdb/run_model.h"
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

// CPU time of the calling thread: on a shared machine, time the thread was not running is not
// the server's cost.
double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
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

// ---- the clients: a child process, so their memory and time are not the server's ----

struct ClientReport {
    uint64_t records[kSessions];
    uint64_t pages;
    uint64_t kept_pages;
    uint64_t raw_bytes;
    uint64_t zipped_bytes;
    double zlib_ms;  // zlib alone compressing the kept pages' bytes
};

bool WaitKind(CRMPeer& peer, uint32_t kind) {
    RMMessage m;
    return peer.Expect(kind, m, 60000);
}

// Logs every client in, registers each to its 10,000 tags, then reads until `stop` has a byte
// and the sockets stay quiet; keeps the last second's pages (inflated) for the zlib peer.
void RunClients(const CDb& db, int port, int ready_fd, int stop_fd, int report_fd) {
    std::vector<CRMPeer> peers(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        RMLoginRecord login;
        login.protocol = kRMProtocolCode;
        login.client_kind = 1;
        login.client_name = "bench";
        login.instance = i;
        CFSArchive payload(256, 4096, CFSArchive::StringLength::k32);
        EncodeLogin(login, payload);
        if (!peers[i].Connect("127.0.0.1", port) || !peers[i].Send(kRMLogin, payload) ||
            !WaitKind(peers[i], kRMLogin))
            _exit(2);
    }
    char byte = 'L';
    if (write(ready_fd, &byte, 1) != 1) _exit(2);
    // The server measures its idle sessions now; registration waits for its word.
    if (read(stop_fd, &byte, 1) != 1) _exit(2);
    for (int i = 0; i < kSessions; ++i) {
        RMRegisterRequest request;
        for (int t = i % kStride; t < kTags; t += kStride) {
            const CDbTag* tag = db.TagAt(t);
            request.entries.push_back(
                {"db.Plant." + tag->group()->name + "." + tag->name, 0, kRMWantDouble, t, 0});
        }
        CFSArchive payload(1 << 20, 1 << 20, CFSArchive::StringLength::k32);
        EncodeRegisterRequest(request, payload);
        if (!peers[i].Send(kRMRegister, payload) || !WaitKind(peers[i], kRMRegister)) _exit(2);
    }
    byte = 'R';
    if (write(ready_fd, &byte, 1) != 1) _exit(2);

    ClientReport report{};
    const size_t keep = kSessions * 1000 / kTickMs;
    std::vector<std::vector<uint8_t>> ring;
    size_t next = 0;
    bool stopping = false;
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
                report.records[i] += records.size();
                ++report.pages;
                if (ring.size() < keep) {
                    ring.push_back(std::move(m.payload));
                } else {
                    ring[next] = std::move(m.payload);
                    next = (next + 1) % keep;
                }
            }
        }
        if (any) quiet_since = Clock::now();
        if (!stopping) {
            pollfd p{stop_fd, POLLIN, 0};
            stopping = poll(&p, 1, 0) == 1;
        }
        if (stopping && Clock::now() - quiet_since > std::chrono::milliseconds(500)) break;
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The peer: zlib alone on the same page payloads, one deflate stream reused.
    CRMDeflater deflater;
    const double z0 = CpuMs();
    for (const auto& payload : ring) {
        if (deflater.Compress(payload.data(), payload.size(), payload.size() + kRMDeflateSlack))
            report.zipped_bytes += deflater.output().size();
        report.raw_bytes += payload.size() + kRMHeaderSize;
    }
    report.zlib_ms = CpuMs() - z0;
    report.kept_pages = ring.size();
    if (write(report_fd, &report, sizeof report) != sizeof report) _exit(2);
    _exit(0);
}

void ApplyChanges(CDb& db, int tick, int& next_tag) {
    ValueNumber number{.i64 = 0};
    for (int c = 0; c < kChangesPerTick; ++c) {
        number.f64 = tick * 0.5 + c;
        ApplyUpdate(*db.TagAt(next_tag), kValueFloat64, number, {}, 0xC0,
                    UnixToFileTime(1700000000 + tick / 20, static_cast<uint16_t>(tick % 20 * 50)));
        next_tag = (next_tag + 1) % kTags;
    }
}

// Counts and drops the log lines of the last interval; the output pane's share is not ours.
void CountLog(uint64_t& cancelled, uint64_t& disconnected) {
    for (const LogRecord& r : GeneralLogQueue().TakeAll()) {
        if (r.content.rfind("Client cancel sending", 0) == 0) ++cancelled;
        if (r.content.rfind("Client disconnect", 0) == 0) ++disconnected;
    }
}

void LoadBenchmark(CDb& db) {
    CPollLoop loop;
    CRMClientMgr server(db, loop, RMServerOptions{0, true});
    server.Tick();
    const int port = server.local_port();

    // Without sessions: what the value changes cost the main thread alone.
    int next_tag = 0;
    double baseline_ms = 0;
    constexpr int kBaselineTicks = 40;
    for (int t = 0; t < kBaselineTicks; ++t) {
        const double t0 = CpuMs();
        ApplyChanges(db, t, next_tag);
        baseline_ms += CpuMs() - t0;
    }

    int ready[2], stop[2], report_pipe[2];
    if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(report_pipe) != 0) return;
    const pid_t child = fork();
    if (child == 0) RunClients(db, port, ready[1], stop[0], report_pipe[1]);
    auto serve_until_byte = [&]() {
        for (;;) {
            pollfd p{ready[0], POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                char byte;
                return read(ready[0], &byte, 1) == 1;
            }
            loop.RunOnce(1);
            server.Tick();
        }
    };
    const size_t heap_before = HeapInUse();
    if (!serve_until_byte()) return;
    for (int i = 0; i < 20; ++i) {  // the promoted check-ins are dropped at the next steps
        loop.RunOnce(1);
        server.Tick();
    }
    const size_t heap_sessions = HeapInUse();
    char go = 'G';
    if (write(stop[1], &go, 1) != 1) return;
    if (!serve_until_byte()) return;
    const size_t heap_registered = HeapInUse();
    uint64_t cancelled = 0, disconnected = 0;
    CountLog(cancelled, disconnected);

    std::vector<double> tick_ms;
    double update_total = 0, tick_total = 0;
    const int ticks = kSeconds * 1000 / kTickMs;
    next_tag = 0;
    const auto begin = Clock::now();
    auto due = begin;
    for (int t = 0; t < ticks; ++t) {
        due += std::chrono::milliseconds(kTickMs);
        const auto w0 = Clock::now();
        const double t0 = CpuMs();
        ApplyChanges(db, t, next_tag);  // as the drain of pool 1 applies them
        const double t1 = CpuMs();
        loop.RunOnce(0);
        server.Tick();
        const double t2 = CpuMs();
        update_total += t1 - t0;
        tick_total += t2 - t1;
        tick_ms.push_back(Ms(Clock::now() - w0));
        CountLog(cancelled, disconnected);
        std::this_thread::sleep_until(due);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (write(stop[1], &go, 1) != 1) return;
    ClientReport report{};
    for (;;) {  // serve until the clients report
        pollfd p{report_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) break;
        loop.RunOnce(1);
        server.Tick();
    }
    if (read(report_pipe[0], &report, sizeof report) != sizeof report) return;
    waitpid(child, nullptr, 0);

    const uint64_t expected = static_cast<uint64_t>(ticks) * kChangesPerTick / kStride;
    uint64_t min_records = UINT64_MAX, total = 0;
    for (uint64_t r : report.records) {
        min_records = std::min(min_records, r);
        total += r;
    }
    std::sort(tick_ms.begin(), tick_ms.end());
    const double main_per_tick = (update_total + tick_total) / ticks;
    const double kept_ticks = static_cast<double>(report.kept_pages) / kSessions;
    const double zlib_per_tick = report.zlib_ms / std::max(1.0, kept_ticks);

    std::printf("load: %d sessions x %d tags of %d, %d changes/s, %.1f s\n", kSessions,
                kTags / kStride, kTags, kChangesPerSecond, seconds);
    std::printf(
        "records delivered: %llu of %llu expected (%s); sends that found 4 or more frames waiting: "
        "%llu, connections closed: %llu\n",
        static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(expected * kSessions),
        total == expected * kSessions ? "none lost" : "LOST",
        static_cast<unsigned long long>(cancelled), static_cast<unsigned long long>(disconnected));
    std::printf("records per second per session: %.0f (lowest session %.0f)\n",
                total / seconds / kSessions, min_records / seconds);
    std::printf("pages: %llu, %.1f KB raw per page, compressed to %.0f%%\n",
                static_cast<unsigned long long>(report.pages),
                report.raw_bytes / 1024.0 / std::max<uint64_t>(1, report.kept_pages),
                100.0 * report.zipped_bytes / std::max<uint64_t>(1, report.raw_bytes));
    std::printf(
        "main thread CPU per tick: %.2f ms = value changes with their records %.2f (the "
        "changes alone, no session: %.2f) + server tick %.2f; wall time per tick: median "
        "%.2f, p99 %.2f, max %.2f\n",
        main_per_tick, update_total / ticks, baseline_ms / kBaselineTicks, tick_total / ticks,
        tick_ms[tick_ms.size() / 2], tick_ms[tick_ms.size() * 99 / 100], tick_ms.back());
    std::printf("zlib alone on the same page bytes: %.2f ms CPU per tick\n", zlib_per_tick);
    std::printf(
        "memory (server side): %.1f KB per idle session, %.0f bytes per registered tag\n",
        (static_cast<double>(heap_sessions) - heap_before) / 1024.0 / kSessions,
        (static_cast<double>(heap_registered) - heap_sessions) / kSessions / (kTags / kStride));
    std::printf("ratio main thread CPU per tick / zlib alone per tick: %.2fx\n",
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
