// The OPC link under load: the simulation server changes 100,000 items per second across 10
// groups (10 devices of one 10,000-item group each, so each group has its own link thread), the
// links hand the values over through pool 1, and the main thread (the real poll loop, woken by
// posted messages) applies them.
//
// Each group is created at its own phase (100 ms apart) and the counters it serves step at that
// phase, so a group sends its 10,000 changes once per second and the load is spread as a real
// plant's would be.
//
// Delay: from the start of the 50 ms server step in which a counter takes its new value (the same
// step queues the group's data-change callback) to the return of the main-thread drain that ran
// ApplyUpdate for the tag. Sampled on every 100th tag through an HTTP-style binding. Measured only
// after a warm-up, so the catch-up after setup is left out.
//
// Peer, in the same run: the same load handed over without OPC. A producer thread builds each
// group's batch at the group's phase and pushes it into pool 1 with the same posted message;
// the difference between the two is the OPC path (server callback, apartment, link thread).
// The server's own step time is printed apart, so its cost can be told from the gateway's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/core/main_loop.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/opc/link/rx_link_factory.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/tx_tag.h"
#include "opcsim/sim_server.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDevices = 10;
constexpr int kItems = 10000;
constexpr int kSampleEvery = 100;
constexpr int64_t kPhaseMs = 100;
constexpr int64_t kStepMs = opcsim::SimEngine::kStepMs;
constexpr auto kWarmUp = std::chrono::seconds(3);
constexpr auto kMeasure = std::chrono::seconds(10);

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string PlantXml() {
    std::string xml = "<opcsim vendor=\"bench\"><branch name=\"P\">";
    for (int d = 0; d < kDevices; ++d) {
        // The counters of device d step half a server step before its group's phase, so a
        // value changes in the very server step that sends it (and rounding cannot push the
        // change into the next step).
        const std::string offset = std::to_string(d * kPhaseMs - kStepMs / 2) + "e-3";
        xml += "<branch name=\"D" + std::to_string(d) + "\">";
        for (int i = 0; i < kItems; ++i)
            xml += "<item name=\"I" + std::to_string(i) +
                   "\" type=\"I4\" signal=\"counter\" period=\"1\" offset=\"" + offset + "\"/>";
        xml += "</branch>";
    }
    return xml + "</branch></opcsim>";
}

struct Figures {
    uint64_t applied = 0;
    double seconds = 0;
    std::vector<double> delays;  // ms
    std::vector<double> steps;   // ms the producer spent in each 50 ms step
};

// Drives `step` every 50 ms of wall time (with the time it reaches) on a thread of its own and
// runs the main loop until the measurement ends. A change sent in the step that reaches time t
// is counter value k of device d with t = k * 1000 + d * 100.
Figures Measure(CPollLoop& loop, CXObjectPool& pool1, CXObjectPool& samples, int64_t start_ms,
                const std::function<void(int64_t)>& step) {
    std::mutex sent_mu;
    std::map<int64_t, Clock::time_point> sent_at;  // time reached -> wall time its step began
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    Figures f;
    std::thread producer([&] {
        int64_t t = start_ms;
        auto due = Clock::now();
        while (!stop.load()) {
            due += std::chrono::milliseconds(kStepMs);
            std::this_thread::sleep_until(due);
            t += kStepMs;
            const auto begin = Clock::now();
            {
                std::lock_guard lock(sent_mu);
                sent_at[t] = begin;
            }
            step(t);
            if (measuring.load()) f.steps.push_back(Ms(Clock::now() - begin));
        }
    });

    CLinkUpdateDrain drain;
    CXObjectPool pool2;
    CXObjectPool taken(kDevices * kItems);
    loop.SetMessageHandler([&](uint32_t msg, uint64_t wparam, uint64_t) {
        if (msg != kMsgOpc || (wparam != kOpcDataChange && wparam != kOpcReadComplete)) return;
        const size_t n = drain.Drain(pool1, pool2);
        const auto now = Clock::now();
        if (!measuring.load()) {
            samples.Clear();
            return;
        }
        f.applied += n;
        samples.MoveAll(taken);
        std::lock_guard lock(sent_mu);
        for (size_t i = 0; i < taken.Count(); ++i) {
            const PoolItem* item = taken.Peek(i);
            const int device = std::stoi(item->value.owner->tag->owner->owner->name.substr(1));
            const int64_t sent = int64_t{item->value.number.i32} * 1000 + device * kPhaseMs;
            auto it = sent_at.find(sent);
            if (it != sent_at.end()) f.delays.push_back(Ms(now - it->second));
        }
        taken.Clear(false);
    });

    const auto warm_up_end = Clock::now() + kWarmUp;
    while (Clock::now() < warm_up_end) loop.RunOnce(50);
    measuring = true;
    const auto start = Clock::now();
    while (Clock::now() < start + kMeasure) loop.RunOnce(50);
    measuring = false;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    producer.join();
    loop.SetMessageHandler(nullptr);
    return f;
}

void Print(const char* what, Figures& f, const char* step_name) {
    std::printf("%-24s %9.0f values/s  delay median %7.2f ms  p99 %7.2f ms  (%zu samples)\n", what,
                static_cast<double>(f.applied) / f.seconds, Percentile(f.delays, 0.5),
                Percentile(f.delays, 0.99), f.delays.size());
    std::printf("%-24s %s step: median %.2f ms, p99 %.2f ms, max %.2f ms\n", "", step_name,
                Percentile(f.steps, 0.5), Percentile(f.steps, 0.99), Percentile(f.steps, 1.0));
}

int Run() {
    opcsim::SimConfig config;
    std::string error;
    if (!opcsim::ParseSimConfig(PlantXml(), &config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    CSysClock clock;  // the links time their rules by it
    opcsim::SimServer sim(std::move(config));

    CDb db("");
    CXObjectPool pool1;
    CXObjectPool samples(kDevices * kItems);
    std::vector<std::unique_ptr<CTxTag>> bindings;
    std::vector<std::vector<CDbTag*>> tags_of(kDevices);
    for (int d = 0; d < kDevices; ++d) {
        auto device = std::make_unique<CDbDevice>();
        device->name = "D" + std::to_string(d);
        device->flag = kDeviceEnabled;
        device->da_progid = "Kestrel.Sim.1";
        auto* group = static_cast<CDbGroup*>(device->AddGroup(std::make_unique<CDbGroup>()));
        group->name = "G";
        group->group_flags = 0;  // no general interrogation: the load is the data changes
        for (int i = 0; i < kItems; ++i) {
            auto* tag = static_cast<CDbTag*>(group->AddTag(std::make_unique<CDbTag>()));
            tag->name = "I" + std::to_string(i);
            tag->item_id = "P.D" + std::to_string(d) + ".I" + std::to_string(i);
            tags_of[static_cast<size_t>(d)].push_back(tag);
            if (i % kSampleEvery == 0) {
                auto tx = std::make_unique<CTxTag>();
                tx->channel_kind = kTxChannelHttp;
                tx->change_pool = &samples;
                tx->tag = tag;
                tag->http = tx.get();
                bindings.push_back(std::move(tx));
            }
        }
        db.AddDevice(std::move(device));
    }
    db.BuildIndex();

    CPollLoop loop;
    LinkServices services;
    services.updates = &pool1;
    services.post_main = [&](uint32_t msg, uint64_t code, uint64_t lparam) {
        loop.Post(msg, code, lparam);
    };
    db.SetLinkFactory([&services](CDbDevice& d) { return CreateRxLink(d, services); });

    // Each device's link starts with simulation time held, so its group is created at a phase
    // of its own: device d at d * 100 ms.
    const auto setup_begin = Clock::now();
    int64_t sim_ms = 0;
    for (int d = 0; d < kDevices; ++d) {
        CDbDevice& device = *db.devices[static_cast<size_t>(d)];
        db.StartLink(device);
        auto* handle = static_cast<CRxLinkHandle*>(device.link());
        // The group is in place once its first callback (the initial values, sent by a step
        // that moves no time) arrived; only then may time move on.
        while (handle->link()->Counters().data_callbacks == 0) {
            sim.control().Advance(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sim.control().Advance((d + 1) * kPhaseMs - sim_ms);
        sim_ms = (d + 1) * kPhaseMs;
    }
    std::printf(
        "opc link: %d items in %d groups, counters changing once per second "
        "(setup %.1f s, warm-up %lld s, measured %lld s each)\n",
        kDevices * kItems, kDevices,
        std::chrono::duration<double>(Clock::now() - setup_begin).count(),
        static_cast<long long>(kWarmUp.count()), static_cast<long long>(kMeasure.count()));

    Figures opc =
        Measure(loop, pool1, samples, sim_ms, [&](int64_t) { sim.control().Advance(kStepMs); });
    db.SignalStop();
    db.WaitStopped();
    pool1.Clear();
    samples.Clear();

    // The peer: the same batches, built and pushed by one producer, as a link thread does.
    Figures peer = Measure(loop, pool1, samples, 0, [&](int64_t t) {
        const int64_t phase = t % 1000;
        if (phase % kPhaseMs != 0) return;
        const auto d = static_cast<size_t>(phase / kPhaseMs);
        const Value value = Value::Int32(static_cast<int32_t>(t / 1000));
        auto batch = std::make_unique<ChangeBatch>();
        batch->Reserve(tags_of[d].size());
        for (CDbTag* tag : tags_of[d])
            batch->Add(static_cast<CDbGroup*>(tag->owner), tag, value, 0xC0, 0);
        pool1.Push(std::move(batch));
        loop.Post(kMsgOpc, kOpcDataChange, 0);
    });

    std::printf(
        "delay = start of the server step that changes and sends a value -> return of "
        "the drain that applied it\n");
    Print("through OPC:", opc, "server");
    Print("hand-over alone (peer):", peer, "producer");
    return 0;
}

}  // namespace
}  // namespace kestrel

int main() {
    return kestrel::Run();
}
