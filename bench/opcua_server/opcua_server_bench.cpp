// The OPC UA server channel under load: 100,000 Int32 tags in ten groups of 10,000, 1,000 of them
// changing every 10 ms (100,000 changes a second, each tag once a second). Ten clients of the
// stack each subscribe to one group (10,000 monitored items sampled on change, publishing every
// 100 ms), so every change is delivered once.
//
// Sides, each a server in a process of its own, the clients the same for all:
//   kestrel     the channel's server, fed by the gateway's tag updates (ApplyUpdate on the main
//               thread, the change pool, the server thread)
//   minimal     a server of the same stack holding plain variables, fed by direct value writes
//               from a callback of its own loop: the cost of the stack itself
//   node-opcua  tests/peers/opcua/ua_bench_server.js, fed by setValueFromSource from a timer
//
// Figures per side: changes delivered a second (all clients), changes a second the server made,
// latency from the change's source time (set where the tag is updated) to the client's receipt
// (p50, p99), the server process's CPU per 100,000 changes a second and its RSS at the end.
//
//   opcua_server_bench [seconds per side] [publishing interval ms]   (default 30, 100)
#include <fcntl.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/channels/opcua/ua_channel.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/tagdb/value_update.h"
#include "kestrel/testing/free_port.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10;
constexpr int kPerGroup = 10000;
constexpr int kTags = kGroups * kPerGroup;
// With kStepMs this sets the load: 1,000 changes every 10 ms is 1,000 × 100 = 100,000 a second.
constexpr int kPerStep = 1000;
constexpr int kStepMs = 10;
// The clients' publishing interval; a change waits up to one interval for its notification, so
// the interval is the floor of the latency's p99.
double g_publishing_ms = 100;
constexpr auto kWarmUp = std::chrono::seconds(5);
// Passed as the quality of every update.
constexpr uint16_t kQualityGood = 0xC0;

// Clients build every side's node ids from this string, in the namespace Measure is given: 2 for
// the gateway, 1 for the others.
std::string TagId(int group, int index) {
    return "dev.g" + std::to_string(group) + ".t" + std::to_string(index);
}

// ---- the gateway's side (child process) ----

[[noreturn]] void RunKestrel(int port, const std::string& home) {
    // Tags are named g<g>.t<i> under device "dev", matching TagId, and are all Int32; BuildIndex
    // runs once every tag exists and before the channel is bound and started.
    CDb db("");
    auto* device = db.AddDevice(std::make_unique<CDbDevice>());
    device->name = "dev";
    std::vector<CDbTag*> tags;
    for (int g = 0; g < kGroups; ++g) {
        auto* group = static_cast<CDbGroup*>(device->AddGroup(device->NewGroup()));
        group->name = "g" + std::to_string(g);
        for (int t = 0; t < kPerGroup; ++t) {
            auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
            tag->name = "t" + std::to_string(t);
            tag->value.kind = kValueInt32;
            tags.push_back(tag);
        }
    }
    db.BuildIndex();
    CUAChannel channel;
    channel.cflg = kChannelEnabled;
    channel.port = port;
    channel.listen_address = "127.0.0.1";
    channel.opcua.security = kUaOfferNone;
    channel.opcua.anonymous = true;
    channel.Bind(db);
    channel.Start(ChannelContext{.db = &db, .home_dir = home});
    // The main thread's part: the link's values applied to the tags, 1,000 every 10 ms.
    std::vector<int32_t> counts(kTags, 0);
    size_t cursor = 0;
    // next advances by exactly one step each pass and sleep_until targets it, so the time the
    // 1,000 updates take does not push later steps back, and a late step runs at once.
    auto next = Clock::now();
    for (;;) {
        next += std::chrono::milliseconds(kStepMs);
        std::this_thread::sleep_until(next);
        // One source time per step, shared by all its updates; this is the time the clients'
        // latency is measured from.
        const uint64_t now = static_cast<uint64_t>(UA_DateTime_now());  // a FILETIME
        for (int k = 0; k < kPerStep; ++k) {
            // The whole number is zeroed through i64 before i32 is set.
            ValueNumber n{.i64 = 0};
            n.i32 = ++counts[cursor];
            ApplyUpdate(*tags[cursor], kValueInt32, n, {}, kQualityGood, now);
            // Tags are in group order, so one step covers 1,000 tags of a single group, and each
            // group gets its 10,000 changes within one 100 ms stretch of every second.
            cursor = (cursor + 1) % tags.size();
        }
    }
}

// ---- the stack's own server (child process) ----

struct MinimalState {
    // Node ids point into these strings when the nodes are added and written, so they are kept for
    // the server's lifetime; they are in group order like the gateway's tags.
    std::vector<std::string> ids;
    std::vector<UA_Int32> counts = std::vector<UA_Int32>(kTags, 0);
    size_t cursor = 0;
};

// Same step as the gateway's loop: 1,000 consecutive Int32 variables, each written with its
// incremented count and one shared source time, the cursor wrapping at the number of ids.
void MinimalStep(UA_Server* server, void* data) {
    auto* s = static_cast<MinimalState*>(data);
    const UA_DateTime now = UA_DateTime_now();
    for (int k = 0; k < kPerStep; ++k) {
        const size_t i = s->cursor;
        s->cursor = (s->cursor + 1) % s->ids.size();
        UA_Int32 v = ++s->counts[i];
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        UA_Variant_setScalar(&dv.value, &v, &UA_TYPES[UA_TYPES_INT32]);
        dv.hasValue = true;
        dv.sourceTimestamp = now;
        dv.hasSourceTimestamp = true;
        // data() on a non-const string gives the char* the macro takes, so no const_cast is
        // needed.
        UA_Server_writeDataValue(server, UA_NODEID_STRING(1, s->ids[i].data()), dv);
    }
}

// Runs in the forked child until the parent's SIGTERM ends the process.
[[noreturn]] void RunMinimal(int port) {
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(port), nullptr);
    config.maxMonitoredItems = 1000000;
    // The gateway's floor, so both serve the interval the clients ask for.
    config.publishingIntervalLimits.min = CUAServer::kMinPublishingIntervalMs;
    UA_Server* server = UA_Server_newWithConfig(&config);
    MinimalState state;
    for (int g = 0; g < kGroups; ++g) {
        for (int t = 0; t < kPerGroup; ++t) {
            state.ids.push_back(TagId(g, t));
            UA_VariableAttributes attr = UA_VariableAttributes_default;
            UA_Int32 zero = 0;
            UA_Variant_setScalar(&attr.value, &zero, &UA_TYPES[UA_TYPES_INT32]);
            attr.dataType = UA_TYPES[UA_TYPES_INT32].typeId;
            attr.minimumSamplingInterval = 0;
            UA_Server_addVariableNode(server, UA_NODEID_STRING(1, state.ids.back().data()),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, state.ids.back().data()),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr,
                                      nullptr, nullptr);
        }
    }
    // Paced by the server's own loop every kStepMs.
    UA_Server_addRepeatedCallback(server, MinimalStep, &state, kStepMs, nullptr);
    volatile UA_Boolean running = true;
    UA_Server_run(server, &running);  // until the parent ends the process
    // _exit skips atexit handlers and stdio flushing in the child.
    _exit(0);
}

// ---- the clients (this process) ----

struct Tally {
    // Summed across all client threads; only the total is read.
    std::atomic<uint64_t> delivered{0};
    // Set and cleared by Measure; callbacks outside that window are ignored entirely.
    std::atomic<bool> measuring{false};
    // Guards latency_ms, which is only touched when each client merges its own samples.
    std::mutex mu;
    std::vector<double> latency_ms;
};

// One per client thread and the context of all its 10,000 monitored items; keeping latencies per
// client means callbacks take no lock.
struct ClientContext {
    Tally* tally;
    std::vector<double> latency_ms;  // this client's, merged at the end
};

// Every delivered change with a source time is sampled; the difference in 100 ns ticks is divided
// by UA_DATETIME_MSEC to give ms.
void OnChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
    auto* c = static_cast<ClientContext*>(context);
    if (!c->tally->measuring.load(std::memory_order_relaxed)) return;
    c->tally->delivered.fetch_add(1, std::memory_order_relaxed);
    if (value->hasSourceTimestamp)
        c->latency_ms.push_back(static_cast<double>(UA_DateTime_now() - value->sourceTimestamp) /
                                UA_DATETIME_MSEC);
}

// Connects, subscribes to one group's tags and runs until `stop`; false when it could not.
bool RunClient(int port, uint16_t ns, int group, Tally& tally, const std::atomic<bool>& stop,
               std::atomic<int>& ready) {
    // Connects, creates one subscription and ten batches of 1,000 items for its group, reports to
    // ready, then iterates until stop; its latencies are merged into the tally even when it
    // failed.
    UA_Client* client = UA_Client_new();
    UA_ClientConfig* config = UA_Client_getConfig(client);
    UA_ClientConfig_setDefault(config);
    config->logging->context = nullptr;
    config->timeout = 60000;
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    UA_StatusCode status = UA_STATUSCODE_BAD;
    // Up to 300 attempts 100 ms apart, enough for the forked server to start listening.
    for (int i = 0; i < 300 && status != UA_STATUSCODE_GOOD; ++i) {
        status = UA_Client_connect(client, url.c_str());
        if (status != UA_STATUSCODE_GOOD)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ClientContext context{&tally, {}};
    bool ok = status == UA_STATUSCODE_GOOD;
    UA_UInt32 subscription = 0;
    if (ok) {
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = g_publishing_ms;
        // 0 requests no limit on notifications per publish.
        request.maxNotificationsPerPublish = 0;
        UA_CreateSubscriptionResponse response =
            UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
        ok = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
        subscription = response.subscriptionId;
        // Only the first client prints the revised interval.
        if (ok && group == 0)
            std::printf("  publishing interval granted: %.0f ms\n",
                        response.revisedPublishingInterval);
    }
    constexpr int kBatch = 1000;
    for (int first = 0; ok && first < kPerGroup; first += kBatch) {
        std::vector<std::string> ids;
        std::vector<UA_MonitoredItemCreateRequest> items(kBatch);
        std::vector<void*> contexts(kBatch, &context);
        std::vector<UA_Client_DataChangeNotificationCallback> callbacks(kBatch, OnChange);
        for (int k = 0; k < kBatch; ++k) ids.push_back(TagId(group, first + k));
        for (int k = 0; k < kBatch; ++k) {
            items[k] = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(ns, ids[k].data()));
            items[k].requestedParameters.samplingInterval = 0;
            items[k].requestedParameters.queueSize = 10;
        }
        UA_CreateMonitoredItemsRequest request;
        UA_CreateMonitoredItemsRequest_init(&request);
        request.subscriptionId = subscription;
        // Only the source time is asked for, as that is all the latency needs.
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_SOURCE;
        request.itemsToCreate = items.data();
        request.itemsToCreateSize = items.size();
        UA_CreateMonitoredItemsResponse response = UA_Client_MonitoredItems_createDataChanges(
            client, request, contexts.data(), callbacks.data(), nullptr);
        // The batch counts as good only when every item was created.
        ok = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
             response.resultsSize == items.size();
        for (size_t k = 0; ok && k < response.resultsSize; ++k)
            ok = response.results[k].statusCode == UA_STATUSCODE_GOOD;
        if (!ok)
            std::fprintf(stderr, "client %d: monitored items refused (%s)\n", group,
                         UA_StatusCode_name(response.responseHeader.serviceResult));
        UA_CreateMonitoredItemsResponse_clear(&response);
    }
    if (!ok) std::fprintf(stderr, "client %d: %s\n", group, UA_StatusCode_name(status));
    // A failure adds 1,000, so Measure's wait (ready < kGroups) ends at once and ready equals
    // kGroups only when all ten succeeded; nine successes and one failure give 1,009.
    ready.fetch_add(ok ? 1 : 1000);
    while (ok && !stop.load()) UA_Client_run_iterate(client, 20);
    {
        // Merged after the client's loop has ended, so its callbacks no longer add samples.
        std::lock_guard lock(tally.mu);
        tally.latency_ms.insert(tally.latency_ms.end(), context.latency_ms.begin(),
                                context.latency_ms.end());
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return ok;
}

// ---- one side ----

struct ProcessSample {
    double cpu_sec = 0;
    long rss_kb = 0;
};

// Reads the process's user plus system CPU time and its RSS from /proc; if fields are missing the
// values stay 0.
ProcessSample Sample(pid_t pid) {
    ProcessSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() > 12)
        s.cpu_sec = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
                    static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    return s;
}

// Reorders the caller's vector in place; the index is p × n clamped to the last element, so with
// 1,000 samples p 0.99 picks rank 990 and p 0.5 rank 500.
double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

struct Result {
    bool ok = false;
    double delivered_per_sec = 0;
    double cpu_per_100k = 0;  // CPU seconds per second of the server at 100,000 changes a second
    double p50 = 0, p99 = 0;
    long rss_mb = 0;
};

// Starts ten client threads, waits up to 5 minutes for them, warms up, then samples the server's
// CPU before and after a window in which callbacks count; the clients are stopped and the server
// is ended whether or not they all subscribed.
Result Measure(const char* name, pid_t server, int port, uint16_t ns, int seconds) {
    Tally tally;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int g = 0; g < kGroups; ++g)
        clients.emplace_back([&, g] { RunClient(port, ns, g, tally, stop, ready); });
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (ready.load() < kGroups && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Result r;
    r.ok = ready.load() == kGroups;
    if (r.ok) {
        std::this_thread::sleep_for(kWarmUp);
        const ProcessSample before = Sample(server);
        const auto start = Clock::now();
        tally.measuring = true;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        tally.measuring = false;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const ProcessSample after = Sample(server);
        r.delivered_per_sec = static_cast<double>(tally.delivered.load()) / elapsed;
        // 1000 / 10 × 1,000 = 100,000, so the scale factor below is 1 at this load and
        // cpu_per_100k is the server's CPU seconds per wall second.
        const double changes_per_sec = 1000.0 / kStepMs * kPerStep;
        r.cpu_per_100k = (after.cpu_sec - before.cpu_sec) / elapsed * (100000.0 / changes_per_sec);
        r.rss_mb = after.rss_kb / 1024;
    }
    // The percentiles are taken only after every client has joined and merged its samples.
    stop = true;
    for (auto& t : clients) t.join();
    r.p50 = Percentile(tally.latency_ms, 0.50);
    r.p99 = Percentile(tally.latency_ms, 0.99);
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    if (r.ok)
        std::printf(
            "%-10s delivered %9.0f changes/s   latency p50 %6.1f ms  p99 %7.1f ms   "
            "CPU %5.2f s/s per 100k changes/s   RSS %4ld MB\n",
            name, r.delivered_per_sec, r.p50, r.p99, r.cpu_per_100k, r.rss_mb);
    else
        std::printf("%-10s clients could not subscribe (%d of %d ready)\n", name, ready.load(),
                    kGroups);
    std::fflush(stdout);
    return r;
}

// stdout is flushed before the fork so buffered output is not printed a second time by the child;
// _exit stops the child if run returns.
pid_t ForkServer(const std::function<void()>& run) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        run();
        _exit(0);
    }
    return pid;
}

// Forks, sends the child's stdout and stderr to /dev/null and execs node with the same tag count,
// groups and step; 127 is the exit code if the exec fails, and then the clients never connect.
pid_t StartNodeServer(int port) {
    const std::string script =
        std::string(KESTREL_SOURCE_DIR) + "/tests/peers/opcua/ua_bench_server.js";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string p = std::to_string(port);
        // The to_string temporaries live until execlp returns, which is long enough since it only
        // returns on failure.
        execlp("node", "node", "--max-old-space-size=4096", script.c_str(), "--port", p.c_str(),
               "--variables", std::to_string(kTags).c_str(), "--groups",
               std::to_string(kGroups).c_str(), "--per-step", std::to_string(kPerStep).c_str(),
               "--step-ms", std::to_string(kStepMs).c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

int Main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    if (argc > 2) g_publishing_ms = std::max(1, std::atoi(argv[2]));
    setenv("TZ", "UTC", 1);
    tzset();
    // A per-pid home directory for the gateway's channel, removed after all three sides.
    const std::string home =
        (std::filesystem::temp_directory_path() / ("kestrel_uabench_" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(home);
    std::printf(
        "%d tags, %d changes/s, %d clients of %d monitored items each (one group each, "
        "sampled on change, publishing %.0f ms); %d s per side\n",
        kTags, kPerStep * 1000 / kStepMs, kGroups, kPerGroup, g_publishing_ms, seconds);

    // A fresh free port for each side, as each server is started only after the previous one has
    // been ended.
    int port = testing::FreePort(testing::PortRange::kBelowEphemeral);
    const Result ours =
        Measure("kestrel", ForkServer([&] { RunKestrel(port, home); }), port, 2, seconds);
    port = testing::FreePort(testing::PortRange::kBelowEphemeral);
    const Result minimal =
        Measure("minimal", ForkServer([&] { RunMinimal(port); }), port, 1, seconds);
    port = testing::FreePort(testing::PortRange::kBelowEphemeral);
    const Result node = Measure("node-opcua", StartNodeServer(port), port, 1, seconds);
    std::filesystem::remove_all(home);

    if (ours.ok && minimal.ok)
        std::printf("CPU per change, kestrel / minimal open62541: %.2fx (aim: at most 1.3x)\n",
                    ours.cpu_per_100k / minimal.cpu_per_100k);
    if (ours.ok) std::printf("p99 latency: %.1f ms (aim: under 100 ms)\n", ours.p99);
    if (ours.ok && node.ok)
        std::printf("throughput, kestrel / node-opcua: %.2fx (aim: at least 5x)\n",
                    ours.delivered_per_sec / std::max(1.0, node.delivered_per_sec));
    return 0;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Main(argc, argv);
}
