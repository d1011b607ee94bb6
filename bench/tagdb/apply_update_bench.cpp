// Value updates on the main thread: ApplyUpdate + NotifyChanged over 100,000 tags without HTTP
// binding or subscriptions, compared with the same steps done with one mktime() per update (the
// obvious way to read UTC calendar fields as local time). Also counts heap allocations per
// update with a replaced operator new, and times the index build and the batch drain.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "kestrel/tagdb/data_change_drain.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/time_convert.h"
#include "kestrel/tagdb/value_update.h"

namespace {
// Total calls of the replaced operator new; Measure and Main only read differences of it, so
// relaxed ordering is enough for this single-threaded bench.
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request still asks malloc for one byte, so a successful new never returns null;
    // the counter has already risen even when malloc then fails.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both deletes pair with the malloc in operator new; the sized form ignores its size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kestrel {
namespace {

// 10 devices × 10 groups × 1000 tags; Populate builds exactly this shape.
constexpr int kDevices = 10, kGroups = 10, kTagsPerGroup = 1000;  // 100,000 tags
// 1,700,000,000 seconds past the Unix epoch in the tick units of kFileTimeUnixEpoch; both Measure
// and MeasureDrain start their clocks here.
constexpr uint64_t kStartTime = kFileTimeUnixEpoch + 1700000000ULL * kFileTimeTicksPerSecond;
constexpr uint64_t kStep =
    kFileTimeTicksPerMs;  // 1 ms between updates: crosses hour boundaries now and then

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The same steps as ApplyUpdate with the local-time reading done by mktime() every time.
void NaiveApplyUpdate(CDbTag& tag, uint8_t kind, ValueNumber number, uint16_t quality,
                      uint64_t file_time) {
    ++tag.update_count;
    tag.value.kind = kind;
    tag.value.number = number;
    // Milliseconds since the Unix epoch, split below into whole seconds and a remainder, e.g.
    // 1,700,000,000,123 ms gives t = 1,700,000,000 and time_ms = 123.
    const int64_t ms = static_cast<int64_t>((file_time - kFileTimeUnixEpoch) / kFileTimeTicksPerMs);
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm fields;
    gmtime_r(&t, &fields);
    // gmtime_r filled the UTC calendar fields; -1 lets mktime decide daylight saving itself, and
    // mktime then reads those fields as local time, which is the per-update cost being compared.
    fields.tm_isdst = -1;
    // Walks tag to group to device; Populate gives every device a bias of 28,800 s.
    const int32_t bias = static_cast<CDbDevice*>(tag.owner->owner)->time_bias_sec;
    tag.value.time_sec = static_cast<int32_t>(std::mktime(&fields) + bias);
    tag.value.time_ms = static_cast<uint16_t>(ms % 1000);
    tag.quality_word = quality;
    tag.value.quality = QualityClassOf(quality);
    NotifyChanged(tag);
}

struct Run {
    double updates_per_second;
    double allocations_per_update;
};

// Runs `rounds` passes of `updates` calls, cycling over all tags by index, and keeps the fastest
// rate but the largest allocation count seen, so one allocating round is never hidden by a clean
// one; file_time keeps rising across rounds instead of restarting.
template <typename Update>
Run Measure(CDb& db, size_t updates, int rounds, Update update) {
    const size_t tags = db.TagCount();
    Run best{0, 0};
    uint64_t file_time = kStartTime;
    Value value = Value::Int32(0);
    for (int r = 0; r < rounds; ++r) {
        const uint64_t allocations = g_allocations.load();
        const auto start = Clock::now();
        for (size_t i = 0; i < updates; ++i) {
            CDbTag& tag = *db.TagAt(static_cast<int32_t>(i % tags));
            ValueNumber number;
            uint8_t kind;
            // Consecutive updates alternate between float64 and int32; one update in eight gets
            // quality 0x40, the rest 0xC0.
            if (i & 1) {
                kind = kValueFloat64;
                number.f64 = static_cast<double>(i) * 0.5;
            } else {
                kind = kValueInt32;
                number.i32 = static_cast<int32_t>(i);
            }
            update(tag, kind, number, (i & 7) ? 0xC0 : 0x40, file_time);
            file_time += kStep;
        }
        const double rate = static_cast<double>(updates) / Seconds(start, Clock::now());
        if (rate > best.updates_per_second) best.updates_per_second = rate;
        best.allocations_per_update = std::max(
            best.allocations_per_update,
            static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(updates));
    }
    return best;
}

void Populate(CDb& db) {
    for (int d = 0; d < kDevices; ++d) {
        auto device = std::make_unique<CDbDevice>();
        device->name = "Dev" + std::to_string(d);
        // 480 minutes (28,800 s), added by NaiveApplyUpdate after mktime.
        device->time_bias_sec = 480 * 60;
        for (int g = 0; g < kGroups; ++g) {
            IBaseGroup* group = device->AddGroup(device->NewGroup());
            group->name = "Group" + std::to_string(g);
            // Reserving the 1000 slots keeps the tag vector from reallocating while AddTag
            // appends.
            group->tags.reserve(kTagsPerGroup);
            for (int t = 0; t < kTagsPerGroup; ++t)
                group->AddTag(group->NewTag())->name = "Tag" + std::to_string(t);
        }
        db.AddDevice(std::move(device));
    }
}

double MeasureDrain(CDb& db, int rounds) {
    // Each round queues 10,000 batches of 100 entries (1,000,000 updates) before the timer starts,
    // so only DrainDataChanges is timed; with 100,000 tags each tag appears ten times per round.
    constexpr size_t kBatches = 10000, kEntries = 100;
    CXObjectPool incoming, work;
    double best = 0;
    uint64_t file_time = kStartTime;
    Value value;
    value.kind = kValueInt32;
    for (int r = 0; r < rounds; ++r) {
        for (size_t b = 0; b < kBatches; ++b) {
            auto batch = std::make_unique<ChangeBatch>();
            batch->Reserve(kEntries);
            for (size_t e = 0; e < kEntries; ++e) {
                CDbTag* tag = db.TagAt(static_cast<int32_t>((b * kEntries + e) % db.TagCount()));
                // Zeroing the full 64-bit member first leaves no stale upper bytes once only the
                // 32-bit one is set.
                value.number.i64 = 0;
                value.number.i32 = static_cast<int32_t>(e);
                // file_time advances by one step before each entry takes it.
                batch->Add(tag->group(), tag, value, 0xC0, file_time += kStep);
            }
            incoming.Push(std::move(batch));
        }
        const auto start = Clock::now();
        const size_t applied = DrainDataChanges(incoming, work);
        const double rate = static_cast<double>(applied) / Seconds(start, Clock::now());
        if (rate > best) best = rate;
    }
    return best;
}

int Main() {
    // Fixes TZ so the local-time conversions do not depend on the host's zone; ReloadTimeZone is
    // called after the change.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ReloadTimeZone();

    CDb db("/bench");
    Populate(db);
    double build_best = 1e9;
    // BuildIndex runs five times on the same populated db and only the fastest time is kept.
    for (int r = 0; r < 5; ++r) {
        const auto start = Clock::now();
        db.BuildIndex();
        build_best = std::min(build_best, Seconds(start, Clock::now()));
    }
    std::printf("tags: %zu, table capacity %zu\n", db.TagCount(), db.TableCapacity());
    std::printf("BuildIndex: %.2f ms (best of 5)\n", build_best * 1e3);

    const Run fast =
        Measure(db, 50'000'000, 5,
                [](CDbTag& tag, uint8_t kind, ValueNumber number, uint16_t quality,
                   uint64_t file_time) { ApplyUpdate(tag, kind, number, {}, quality, file_time); });
    // The mktime peer gets far fewer updates and rounds; the per-second rates are still
    // comparable.
    const Run naive = Measure(db, 2'000'000, 3, NaiveApplyUpdate);
    std::printf("ApplyUpdate+NotifyChanged: %.2f M updates/s, %.4f allocations/update\n",
                fast.updates_per_second / 1e6, fast.allocations_per_update);
    std::printf("peer (mktime per update):  %.2f M updates/s\n", naive.updates_per_second / 1e6);
    std::printf("ratio: %.1fx\n", fast.updates_per_second / naive.updates_per_second);
    std::printf("DrainDataChanges (100-entry batches): %.2f M updates/s\n",
                MeasureDrain(db, 5) / 1e6);
    // Exit status 1 when the fast path allocated at all in its worst round.
    return fast.allocations_per_update == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestrel

int main() {
    return kestrel::Main();
}
