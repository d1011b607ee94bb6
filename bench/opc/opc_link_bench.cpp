// The OPC link under load: the simulation server changes 100,000 items per second across 10
// groups (10 devices of one 10,000-item group each, so each group has its own link thread), the
// links hand the values over through pool 1, and the main thread applies them. Reports the
// values applied per second on the main thread and the delay from the server sending a change
// to its ApplyUpdate (median and p99, sampled on every 100th tag through an HTTP-style binding).
//
// Each group is created at its own phase (100 ms apart), so a group sends its 10,000 changes
// once per second at its phase and the load is spread as a real plant's would be.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/opc/link/rx_link_factory.h"
#include "kestrel/opc/link/rx_link_thread.h"
#include "kestrel/tagdb/model.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/tx_tag.h"
#include "opcsim/sim_server.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDevices = 10;
constexpr int kItems = 10000;
constexpr int kSampleEvery = 100;
constexpr int kPhaseMs = 100;
constexpr int kMeasureSeconds = 10;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The main thread's message queue as the links see it.
struct MainQueue {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    void Post() {
        {
            std::lock_guard lock(mu);
            pending = true;
        }
        cv.notify_one();
    }
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        const bool got = cv.wait_for(lock, timeout, [this] { return pending; });
        pending = false;
        return got;
    }
};

std::string PlantXml() {
    std::string xml = "<opcsim vendor=\"bench\"><branch name=\"P\">";
    for (int d = 0; d < kDevices; ++d) {
        xml += "<branch name=\"D" + std::to_string(d) + "\">";
        for (int i = 0; i < kItems; ++i)
            xml += "<item name=\"I" + std::to_string(i) + "\" type=\"I4\" signal=\"counter\" period=\"1\"/>";
        xml += "</branch>";
    }
    return xml + "</branch></opcsim>";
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
    CXObjectPool pool1, pool2;
    CXObjectPool samples(kDevices * kItems);
    std::vector<std::unique_ptr<CTxTag>> bindings;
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

    MainQueue main_queue;
    LinkServices services;
    services.updates = &pool1;
    services.post_main = [&](uint32_t, uint64_t, uint64_t) { main_queue.Post(); };
    db.SetLinkFactory(&CreateRxLink, &services);

    // Each device's link starts with simulation time held, so its group is created at a phase
    // of its own: device d at d * 100 ms.
    int64_t sim_ms = 0;
    std::map<int64_t, Clock::time_point> sent_at;  // simulation time -> wall time of its step
    for (int d = 0; d < kDevices; ++d) {
        CDbDevice& device = *db.devices[static_cast<size_t>(d)];
        device.link = CreateRxLink(device, &services);
        auto* handle = static_cast<CRxLinkHandle*>(device.link.get());
        while (!handle->link()->groups_created())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (sim_ms < (d + 1) * kPhaseMs) {
            sim.control().Advance(opcsim::SimEngine::kStepMs);
            sim_ms += opcsim::SimEngine::kStepMs;
        }
    }
    std::mutex sent_mu;

    // The server: one 50 ms step every 50 ms of wall time.
    std::atomic<bool> stop{false};
    std::thread server([&] {
        auto due = Clock::now();
        while (!stop.load()) {
            due += std::chrono::milliseconds(opcsim::SimEngine::kStepMs);
            std::this_thread::sleep_until(due);
            {
                std::lock_guard lock(sent_mu);
                sent_at[sim_ms + opcsim::SimEngine::kStepMs] = Clock::now();
            }
            sim.control().Advance(opcsim::SimEngine::kStepMs);
            sim_ms += opcsim::SimEngine::kStepMs;
        }
    });

    // The main thread: apply, then read the sampled copies.
    CLinkUpdateDrain drain;
    CXObjectPool taken(kDevices * kItems);
    std::vector<double> delays;
    uint64_t applied = 0;
    const auto warm_up_end = Clock::now() + std::chrono::seconds(2);
    Clock::time_point start{};
    const auto end = warm_up_end + std::chrono::seconds(kMeasureSeconds);
    while (Clock::now() < end) {
        main_queue.Wait(std::chrono::milliseconds(50));
        const size_t n = drain.Drain(pool1, pool2);
        const auto now = Clock::now();
        if (now < warm_up_end) {
            samples.Clear();
            continue;
        }
        if (start == Clock::time_point{}) start = now;
        applied += n;
        samples.MoveAll(taken);
        std::lock_guard lock(sent_mu);
        for (size_t i = 0; i < taken.Count(); ++i) {
            const PoolItem* item = taken.Peek(i);
            const auto* tx = item->value.owner;
            const int device = std::stoi(tx->tag->owner->owner->name.substr(1));
            // Counter value k changes at k s; the group of device d sends it at its phase.
            const int64_t sent = int64_t{item->value.number.i32} * 1000 + device * kPhaseMs;
            auto it = sent_at.lower_bound(sent);
            if (it != sent_at.end()) delays.push_back(Ms(now - it->second));
        }
        taken.Clear(false);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    server.join();
    db.SignalStop();
    db.WaitStopped();

    std::sort(delays.begin(), delays.end());
    const auto pct = [&](double p) {
        return delays.empty() ? 0.0 : delays[static_cast<size_t>(p * (delays.size() - 1))];
    };
    std::printf("opc link: %d items in %d groups, counters changing once per second\n",
                kDevices * kItems, kDevices);
    std::printf("values applied on the main thread: %.0f per second (%llu in %.1f s)\n",
                static_cast<double>(applied) / seconds, static_cast<unsigned long long>(applied),
                seconds);
    std::printf("delay server send -> ApplyUpdate: median %.2f ms, p99 %.2f ms (%zu samples)\n",
                pct(0.5), pct(0.99), delays.size());
    return 0;
}

}  // namespace
}  // namespace kestrel

int main() {
    return kestrel::Run();
}
