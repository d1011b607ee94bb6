// The OPC UA device under load: a server built from the same stack (a child process) holds
// 100,000 UInt32 variables and changes 1,000 of them every 10 ms (100,000 changes a second, each
// variable once a second; a variable's value counts its own changes, with the source time of the
// change). Ten groups of 10,000 tags (publishing every 100 ms) take them into the tag database:
// the link thread hands batches over through pool 1 and this thread, as the main thread would,
// applies them with the gateway's drain.
//
// Peer, in the same run and against the same server: a minimal client of the stack with the same
// ten subscriptions, which only counts what its callback receives.
//
// Figures per side: changes a second applied, changes lost (a variable's count that skipped),
// latency from the server's source time to the tag database (p50, p99), CPU of this process (the
// server's process is apart) per 100,000 changes a second.
//
//   opcua_client_bench [seconds per side]   (default 60)
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kestrel/opc/link/link_update_drain.h"
#include "kestrel/opc/ua_link/ua_link_thread.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

// Both the node count and the wrap point of the server's cursor: 100,000 variables at 1,000 per 10
// ms step is 100 steps, so each variable changes once a second.
constexpr int kVariables = 100000;
constexpr int kGroups = 10;
constexpr int kPerStep = 1000;  // every 10 ms
constexpr int kPublishingMs = 100;
constexpr int kSamplingMs = 250;  // the server's fastest: every change of a 1 s cycle is seen
constexpr auto kWarmUp = std::chrono::seconds(5);

// The string part of every node id; the server's nodes, the gateway's item ids ("ns=1;s=v<i>") and
// the minimal client's monitored items all build it this way, so index i names the same node on
// every side.
std::string VariableId(int i) {
    return "v" + std::to_string(i);
}

// ---- the server (child process) ----

struct ServerState {
    UA_Server* server;
    // Next variable to change; it wraps at kVariables.
    int cursor = 0;
    // Each variable's change count, starting at 0 like the nodes' initial values, so the first
    // value written is 1.
    std::vector<UA_UInt32> counts = std::vector<UA_UInt32>(kVariables, 0);
};

// Runs on the server's own loop every 10 ms and writes kPerStep consecutive variables from the
// cursor, all with one source time taken once per step; with the cursor at 99,500 a step writes
// v99500..v99999 then v0..v499 and leaves the cursor at 500.
void ChangeStep(UA_Server* server, void* data) {
    auto* s = static_cast<ServerState*>(data);
    const UA_DateTime now = UA_DateTime_now();
    for (int k = 0; k < kPerStep; ++k) {
        const int i = s->cursor;
        s->cursor = (s->cursor + 1) % kVariables;
        // Incremented before it is written, so values run 1, 2, 3, and the Tracker can keep 0 to
        // mean "not seen yet".
        UA_UInt32 v = ++s->counts[static_cast<size_t>(i)];
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        UA_Variant_setScalar(&dv.value, &v, &UA_TYPES[UA_TYPES_UINT32]);
        dv.hasValue = true;
        dv.sourceTimestamp = now;
        dv.hasSourceTimestamp = true;
        const std::string id = VariableId(i);
        UA_Server_writeDataValue(server, UA_NODEID_STRING(1, const_cast<char*>(id.c_str())), dv);
    }
}

// Runs in the forked child and only ends when the parent kills it; the limits are raised so ten
// subscriptions of 10,000 items, created 1,000 per call, are all accepted.
int RunServer(uint16_t port) {
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ServerConfig_setMinimal(&config, port, nullptr);
    config.samplingIntervalLimits.min = kSamplingMs;
    // Matches the minimal client's batches of 1,000 monitored items per create call.
    config.maxMonitoredItemsPerCall = 1000;
    config.maxSubscriptions = 100;
    config.maxMonitoredItems = 1000000;
    config.maxRetransmissionQueueSize = 100;
    UA_Server* server = UA_Server_newWithConfig(&config);
    // Lives on this frame, which stays alive for the whole of UA_Server_run, so the pointer handed
    // to the repeated callback stays valid.
    ServerState state{server};
    for (int i = 0; i < kVariables; ++i) {
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        UA_UInt32 zero = 0;
        UA_Variant_setScalar(&attr.value, &zero, &UA_TYPES[UA_TYPES_UINT32]);
        // No floor on the node itself, so the server-wide kSamplingMs limit is the one that
        // applies to the items' requested interval of 0.
        attr.minimumSamplingInterval = 0;
        const std::string id = VariableId(i);
        UA_Server_addVariableNode(
            server, UA_NODEID_STRING(1, const_cast<char*>(id.c_str())),
            UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
            UA_QUALIFIEDNAME(1, const_cast<char*>(id.c_str())),
            UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
    }
    // The 10 ms interval paired with kPerStep gives 1,000 × 100 = 100,000 changes a second.
    UA_Server_addRepeatedCallback(server, ChangeStep, &state, 10, nullptr);
    volatile UA_Boolean running = true;
    UA_Server_run(server, &running);  // until the parent kills the process
    return 0;
}

// ---- measuring ----

using Clock = std::chrono::steady_clock;

struct Figures {
    // Changes seen while measuring.
    uint64_t applied = 0;
    // Sum of the counts skipped between consecutive changes of a variable.
    uint64_t lost = 0;
    // Latency samples in ms, from one variable in a hundred.
    std::vector<double> latency_ms;
    double seconds = 0;
    double cpu_seconds = 0;
};

// User plus system time of this whole process, every thread included (the link thread too), but
// not the forked server; seconds and microseconds are summed separately and then combined.
double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One change of variable `i` to count `v` with source time `source`, seen at `now_utc`.
struct Tracker {
    // Last count seen per variable; 0 means none yet, which holds because the server's values
    // start at 1.
    std::vector<uint32_t> last = std::vector<uint32_t>(kVariables, 0);
    // Before this is set, See still records last counts, so the first measured change is compared
    // with a warm-up one instead of the whole warm-up counting as a gap.
    bool measuring = false;
    Figures f;
    // Loss is only counted for jumps: last 5 and v 8 adds 2 (counts 6 and 7 never arrived); a
    // repeat or the next count adds nothing, and a variable's first value adds nothing either.
    void See(int i, uint32_t v, int64_t source, int64_t now_utc) {
        uint32_t& l = last[static_cast<size_t>(i)];
        if (measuring) {
            ++f.applied;
            if (l != 0 && v > l + 1) f.lost += v - l - 1;
            // Only indexes divisible by 100 are sampled, 1,000 of the 100,000; the time difference
            // is in 100 ns units, so a difference of 250,000 gives 25 ms.
            if (i % 100 == 0) f.latency_ms.push_back(static_cast<double>(now_utc - source) / 1e4);
        }
        l = v;
    }
};

// Takes a copy, so sorting leaves the caller's vector alone; the index is p × (n − 1) truncated,
// so with n 1,000 and p 0.99 it is 989.01 → 989, and an empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// rate is changes applied per wall second and cores is CPU seconds per wall second; the last
// figure scales cores to 100,000 changes a second, so 0.2 cores at 80,000 changes/s prints 0.25.
void Print(const char* name, const Figures& f) {
    const double rate = static_cast<double>(f.applied) / f.seconds;
    const double cores = f.cpu_seconds / f.seconds;
    std::printf(
        "%-16s %10.0f changes/s applied  lost %llu  latency p50 %7.1f ms  p99 %7.1f ms  "
        "CPU %.3f core (%.3f per 100k changes/s)\n",
        name, rate, static_cast<unsigned long long>(f.lost), Percentile(f.latency_ms, 0.5),
        Percentile(f.latency_ms, 0.99), cores, rate > 0 ? cores * 100000.0 / rate : 0.0);
}

// Builds one UA device with ten groups whose tags interleave: group g holds variables g, g+10,
// g+20 and so on, so each 10 ms step of 1,000 consecutive variables touches every group with 100
// changes; index maps each tag back to its variable for the Tracker.
Figures RunKestrel(const std::string& url, std::chrono::seconds run) {
    CDb db("");
    auto* device = db.AddDevice(std::make_unique<CDbDevice>());
    device->name = "Bench";
    device->kind = kDeviceKindUa;
    device->ua.endpoint_url = url;
    std::unordered_map<const CDbTag*, int> index;
    for (int g = 0; g < kGroups; ++g) {
        auto* group = static_cast<CDbGroup*>(device->AddGroup(std::make_unique<CDbGroup>()));
        group->name = "G" + std::to_string(g);
        group->update_rate = kPublishingMs;
        // Group 3, for example, gets v3, v13, ..., v99993.
        for (int i = g; i < kVariables; i += kGroups) {
            auto* tag = static_cast<CDbTag*>(group->AddTag(std::make_unique<CDbTag>()));
            tag->item_id = "ns=1;s=" + VariableId(i);
            index[tag] = i;
        }
    }
    // pool1 is what the link thread posts to; stage receives pool1's items in one move, apply
    // holds the batches given to the drain, and work is passed to the drain alongside it.
    CXObjectPool pool1(1000000), stage, apply, work;
    CLinkUpdateDrain drain;
    LinkServices services;
    services.updates = &pool1;
    services.pki_dir = "/tmp/kestrel_opcua_bench_pki";
    // The link's posts to the main thread are ignored; this loop polls pool1 instead.
    services.post_main = [](uint32_t, uint64_t, uint64_t) {};
    auto link = CUaLinkThread::Start(*device, services);
    Tracker t;
    // warm_end is start + 15 s; the checks below measure from start + 10 s at the earliest, and
    // only once the link is connected and data has arrived, while start + 75 s with no measurement
    // ends the run.
    const auto warm_end = Clock::now() + kWarmUp + std::chrono::seconds(10);  // connect + subscribe
    Clock::time_point start{}, end{};
    double cpu_start = 0;
    while (true) {
        const auto now = Clock::now();
        // The check against warm_end − 10 s is already implied by the one against warm_end − 5 s,
        // so the latter decides.
        if (!t.measuring && link->connected() && now >= warm_end - std::chrono::seconds(10) &&
            link->Counters().data_values > 0 && now >= warm_end - std::chrono::seconds(5)) {
            t.measuring = true;
            start = now;
            end = now + run;
            cpu_start = CpuSeconds();
        }
        if (t.measuring && now >= end) break;
        if (!t.measuring && now >= warm_end + std::chrono::seconds(60)) break;  // never connected
        // Only batch items with a batch go on to apply; items of any other kind are dropped by the
        // Clear.
        pool1.MoveAll(stage);
        for (size_t k = 0; k < stage.Count(); ++k) {
            PoolItem item = stage.Take(k);
            if (item.kind == kPoolBatch && item.batch) apply.Push(std::move(item.batch));
        }
        stage.Clear();
        // What the drain applies: the tag database is written before the time is taken.
        std::vector<std::tuple<int, uint32_t, int64_t>> seen;
        for (size_t k = 0; k < apply.Count(); ++k) {
            const PoolItem* p = apply.Peek(k);
            if (!p || !p->batch) continue;
            for (size_t e = 0; e < p->batch->size(); ++e) {
                const auto& entry = (*p->batch)[e];
                seen.emplace_back(index[entry.tag], static_cast<uint32_t>(entry.number.i32),
                                  static_cast<int64_t>(entry.file_time));
            }
        }
        drain.Drain(apply, work);
        // Taken once after the drain, so every change in this pass is timed after the tag database
        // is written; file_time and UA_DateTime_now share the same 100 ns scale, which the Tracker
        // subtracts.
        const int64_t now_utc = UA_DateTime_now();
        for (auto& [i, v, s] : seen) t.See(i, v, s, now_utc);
        // A batch can wait up to about this pause plus one pass before it is applied, and that
        // wait is part of the measured latency.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU is read before the link is stopped, so stopping is not counted.
    t.f.cpu_seconds = CpuSeconds() - cpu_start;
    link->Stop(30000);
    // With nothing applied, the link's own counters show whether data arrived at all.
    if (t.f.applied == 0) {
        const LinkCounters c = link->Counters();
        std::printf("kestrel: data %llu read %llu\n", (unsigned long long)c.data_values,
                    (unsigned long long)c.read_values);
    }
    // The device's log tells what a stall or a late value went through (a reconnection, a
    // transfer, notifications fetched again).
    for (LogRecord& r : link->log_queue().TakeAll())
        std::printf("kestrel: %s\n", r.content.c_str());
    if (link->lost_notifications() > 0)
        std::printf("kestrel: %llu notification messages lost\n",
                    static_cast<unsigned long long>(link->lost_notifications()));
    return t.f;
}

Tracker* g_minimal = nullptr;

// The monitored item's context carries the variable index (set in RunMinimal), and the time is
// taken per notification, unlike RunKestrel's once per pass; values that are not UInt32 scalars
// are ignored.
void MinimalCallback(UA_Client*, UA_UInt32, void*, UA_UInt32, void* mon, UA_DataValue* dv) {
    if (!dv->hasValue || !UA_Variant_hasScalarType(&dv->value, &UA_TYPES[UA_TYPES_UINT32])) return;
    g_minimal->See(static_cast<int>(reinterpret_cast<intptr_t>(mon)),
                   *static_cast<UA_UInt32*>(dv->value.data), dv->sourceTimestamp,
                   UA_DateTime_now());
}

// Subscribes the same ten interleaved groups in calls of 1,000, warms up 5 s after subscribing,
// then measures while iterating the client 20 ms at a time; a failed connect returns empty
// Figures.
Figures RunMinimal(const std::string& url, std::chrono::seconds run) {
    UA_ClientConfig cc;
    std::memset(&cc, 0, sizeof cc);
    cc.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ClientConfig_setDefault(&cc);
    // One outstanding publish request per subscription.
    cc.outStandingPublishRequests = 10;
    UA_Client* client = UA_Client_newWithConfig(&cc);
    Tracker t;
    // The callback reaches the tracker only through this global, because the item context is used
    // for the variable index.
    g_minimal = &t;
    if (UA_Client_connect(client, url.c_str()) != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return t.f;
    }
    for (int g = 0; g < kGroups; ++g) {
        UA_CreateSubscriptionRequest sr = UA_CreateSubscriptionRequest_default();
        sr.requestedPublishingInterval = kPublishingMs;
        UA_CreateSubscriptionResponse sresp =
            UA_Client_Subscriptions_create(client, sr, nullptr, nullptr, nullptr);
        const UA_UInt32 sub = sresp.subscriptionId;
        std::vector<int> ids;
        for (int i = g; i < kVariables; i += kGroups) ids.push_back(i);
        for (size_t first = 0; first < ids.size(); first += 1000) {
            const size_t n = std::min<size_t>(1000, ids.size() - first);
            // The node ids point into these strings, so they are kept until the create call
            // returns.
            std::vector<std::string> names(n);
            std::vector<UA_MonitoredItemCreateRequest> items(n);
            std::vector<void*> contexts(n);
            std::vector<UA_Client_DataChangeNotificationCallback> callbacks(n, MinimalCallback);
            std::vector<UA_Client_DeleteMonitoredItemCallback> deletes(n, nullptr);
            for (size_t k = 0; k < n; ++k) {
                names[k] = VariableId(ids[first + k]);
                items[k] = UA_MonitoredItemCreateRequest_default(
                    UA_NODEID_STRING(1, const_cast<char*>(names[k].c_str())));
                items[k].requestedParameters.samplingInterval = 0;
                items[k].requestedParameters.queueSize = 10;
                contexts[k] = reinterpret_cast<void*>(static_cast<intptr_t>(ids[first + k]));
            }
            UA_CreateMonitoredItemsRequest mr;
            UA_CreateMonitoredItemsRequest_init(&mr);
            mr.subscriptionId = sub;
            // BOTH includes the source timestamp, which the latency is computed from.
            mr.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
            mr.itemsToCreate = items.data();
            mr.itemsToCreateSize = n;
            UA_CreateMonitoredItemsResponse resp = UA_Client_MonitoredItems_createDataChanges(
                client, mr, contexts.data(), callbacks.data(), deletes.data());
            UA_CreateMonitoredItemsResponse_clear(&resp);
        }
    }
    const auto warm_end = Clock::now() + kWarmUp;
    while (Clock::now() < warm_end) UA_Client_run_iterate(client, 20);
    // Set before start, so every notification from here on counts.
    t.measuring = true;
    const auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    while (Clock::now() < start + run) UA_Client_run_iterate(client, 20);
    t.f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    t.f.cpu_seconds = CpuSeconds() - cpu_start;
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return t.f;
}

}  // namespace
}  // namespace kestrel

// Forks the server child, waits for its nodes, runs the two sides one after the other against that
// same server, prints both and the p99 difference, then kills and reaps the child.
int main(int argc, char** argv) {
    using namespace kestrel;
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    // A port from 48000 to 48999 derived from the pid; pid 12345 gives 48345.
    const uint16_t port = static_cast<uint16_t>(48000 + (getpid() % 1000));
    const pid_t server = fork();
    // The child returns through RunServer, whose UA_Server_run only ends when the parent kills it.
    if (server == 0) return RunServer(port);
    // A fixed pause with no readiness check; the gateway side then has up to 75 s to connect,
    // while the minimal client tries once.
    std::this_thread::sleep_for(std::chrono::seconds(3));  // 100,000 nodes to add
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    std::printf(
        "server: %d variables, %d changes/s; %d s per side (CPU shared with the server "
        "process and other work on the machine)\n",
        kVariables, kPerStep * 100, seconds);
    const Figures k = RunKestrel(url, std::chrono::seconds(seconds));
    const Figures m = RunMinimal(url, std::chrono::seconds(seconds));
    Print("kestrel", k);
    Print("minimal client", m);
    // Positive when the gateway's p99 is later than the minimal client's.
    std::printf("p99 difference: %.1f ms\n",
                Percentile(k.latency_ms, 0.99) - Percentile(m.latency_ms, 0.99));
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return 0;
}
