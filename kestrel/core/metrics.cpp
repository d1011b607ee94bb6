/*
 * Keeps the registry that maps device and channel names to shared counter objects, and renders
 * everything in the Prometheus text exposition format. Producers on any thread hold a shared_ptr
 * from Device or Channel and bump its atomics. Render copies the name-to-object pairs under the
 * registry mutex, then reads the atomics without the lock. It writes process figures, the tick
 * histogram, and the device and channel families through the Sample builder, which appends the
 * name, labels and value to one string. After an apply, the Retain calls drop names that are gone,
 * though standing channels survive them. A separate map ties an answer-sink pointer to the channel
 * that asked for writes.
 */
#include "kestrel/core/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>

namespace kestrel {

namespace {

// Taken while the program loads, before main: the uptime is the process's.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Writes the HELP and TYPE lines that must come before a family's samples; the callers below write
// it once per family and only when at least one sample follows.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Twenty-four characters hold the longest int64 with its sign, so to_chars always fits, and the
// returned pointer marks the end of the digits.
void AppendInt(std::string& out, int64_t value) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

// Nine significant digits, so 0.0123 prints as 0.0123 and very large or small values switch to
// exponent form; snprintf's count is the length appended.
void AppendReal(std::string& out, double value) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.9g", value);
    out.append(buf, static_cast<size_t>(n));
}

// name{label="value",...} value
struct Sample {
    // The builder keeps no state of its own: whether a label brace is open is read from the
    // string's last character, which is a quote only right after a label.
    std::string& out;
    explicit Sample(std::string& o, const char* name) : out(o) { out += name; }
    // The first label opens the brace and later ones get a comma, so
    // Label("device","a").Label("kind","b") leaves {device="a",kind="b" waiting for Value to close
    // it.
    Sample& Label(const char* key, const std::string& value) {
        out += out.back() == '"' ? ',' : '{';
        out += key;
        out += "=\"";
        AppendLabelValue(out, value);
        out += '"';
        return *this;
    }
    // The brace is closed only when a label was written; a bare sample such as
    // kestrel_process_threads gets " 12\n" straight after its name.
    void Value(int64_t value) {
        if (out.back() == '"') out += '}';
        out += ' ';
        AppendInt(out, value);
        out += '\n';
    }
    void Real(double value) {
        if (out.back() == '"') out += '}';
        out += ' ';
        AppendReal(out, value);
        out += '\n';
    }
};

// Relaxed loads: each figure is read on its own, so one scrape may mix values taken at slightly
// different moments.
int64_t Load(const std::atomic<uint64_t>& a) {
    return static_cast<int64_t>(a.load(std::memory_order_relaxed));
}

// Name-object pairs copied out of the registry's maps, in the maps' name order.
template <class T>
using Entries = std::vector<std::pair<std::string, std::shared_ptr<T>>>;

// With no devices the family is left out entirely, header included; otherwise each device gives
// one sample labelled device="name".
template <class T>
void DeviceFamily(std::string& out, const Entries<T>& devices, const char* name, const char* type,
                  const char* help, const std::function<int64_t(const T&)>& read) {
    if (devices.empty()) return;
    Family(out, name, type, help);
    for (const auto& [device, m] : devices)
        Sample(out, name).Label("device", device).Value(read(*m));
}

// A negative figure means the channel's kind lacks it (the ChannelMetrics gauges start at -1), so
// that channel is skipped; the header is written before the first channel that has the figure, and
// with none the family is omitted.
void ChannelFamily(std::string& out, const Entries<ChannelMetrics>& channels, const char* name,
                   const char* type, const char* help,
                   const std::function<int64_t(const ChannelMetrics&)>& read) {
    bool any = false;
    for (const auto& [channel, m] : channels) {
        const int64_t v = read(*m);
        if (v < 0) continue;  // the kind has no such figure
        if (!any) Family(out, name, type, help);
        any = true;
        Sample(out, name).Label("channel", channel).Label("kind", m->kind).Value(v);
    }
}

// Writes one counter sample per row and per outcome, in outcome order ok, failed, refused, so two
// devices give six samples; a non-empty kinds is indexed in step with rows and adds a kind label.
void WriteFamily(std::string& out, const char* name, const char* help, const char* key,
                 const std::vector<std::pair<std::string, const WriteCounts*>>& rows,
                 const std::vector<const std::string*>& kinds) {
    if (rows.empty()) return;
    Family(out, name, "counter", help);
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t o = 0; o < kWriteOutcomes; ++o) {
            Sample s(out, name);
            s.Label(key, rows[i].first);
            if (!kinds.empty()) s.Label("kind", *kinds[i]);
            s.Label("result", WriteOutcomeLabel(static_cast<WriteOutcome>(o)));
            s.Value(Load(rows[i].second->by_outcome[o]));
        }
    }
}

}  // namespace

// A value outside the three cases, for example from a cast, falls through the switch and is
// reported as failed.
const char* WriteOutcomeLabel(WriteOutcome outcome) {
    switch (outcome) {
        case WriteOutcome::kOk:
            return "ok";
        case WriteOutcome::kFailed:
            return "failed";
        case WriteOutcome::kRefused:
            return "refused";
    }
    return "failed";
}

// exchange sets ever_connected and returns the old flag, so the first up only marks it while each
// later up adds a reconnect, including an up after another up; a down only clears the gauge.
void DeviceMetrics::NoteConnected(bool up) {
    connected.store(up ? 1 : 0, std::memory_order_relaxed);
    if (up && ever_connected.exchange(true)) reconnects.fetch_add(1, std::memory_order_relaxed);
}

// Finds the first bound, in seconds, that the duration does not exceed: 3000 µs passes 0.0005,
// 0.001 and 0.0025 and stops at 0.005, index 3; anything over 1 s lands in the extra last bucket.
void CTickHistogram::Observe(uint64_t micros) {
    size_t i = 0;
    while (i < kBounds.size() && static_cast<double>(micros) > kBounds[i] * 1e6) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_micros_.fetch_add(micros, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

// Buckets are counted per range but the format wants cumulative counts, so each le sample adds its
// bucket to a running total; %g gives labels such as 0.0005 and 1.
void CTickHistogram::Render(std::string& out, const char* name, const char* help) const {
    Family(out, name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    int64_t cumulative = 0;
    char le[32];
    for (size_t i = 0; i < kBounds.size(); ++i) {
        cumulative += Load(buckets_[i]);
        std::snprintf(le, sizeof le, "%g", kBounds[i]);
        Sample(out, bucket.c_str()).Label("le", le).Value(cumulative);
    }
    // The overflow bucket joins the total only for the +Inf sample.
    cumulative += Load(buckets_[kBounds.size()]);
    // The count is taken after the buckets so +Inf never falls below their sum.
    const int64_t count = std::max<int64_t>(Load(count_), cumulative);
    Sample(out, bucket.c_str()).Label("le", "+Inf").Value(count);
    // The sum is kept in microseconds and divided here to report seconds, like the bounds.
    Sample(out, (std::string(name) + "_sum").c_str())
        .Real(static_cast<double>(Load(sum_micros_)) / 1e6);
    Sample(out, (std::string(name) + "_count").c_str()).Value(count);
}

// operator[] inserts an empty slot for a new name, which is then filled, so a name keeps its
// object until RetainDevices removes it; a producer still holding the old pointer counts into an
// object that is no longer rendered.
std::shared_ptr<DeviceMetrics> CMetricsRegistry::Device(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& slot = devices_[name];
    if (!slot) slot = std::make_shared<DeviceMetrics>();
    return slot;
}

// Standing names are never removed from standing_, so RetainChannels keeps them on every call; a
// kind change gives a new object with counters at zero and gauges at -1.
std::shared_ptr<ChannelMetrics> CMetricsRegistry::Channel(const std::string& name,
                                                          const std::string& kind, bool standing) {
    std::lock_guard lock(mu_);
    if (standing) standing_.insert(name);
    auto& slot = channels_[name];
    // A channel of another kind under the same name starts afresh.
    if (!slot || slot->kind != kind) slot = std::make_shared<ChannelMetrics>(kind);
    return slot;
}

namespace {

// Compares each map key with every kept name; erase returns the next iterator, so the loop
// advances either way, and names missing from the map are ignored.
template <class T>
void RetainOnly(std::map<std::string, std::shared_ptr<T>>& map,
                const std::vector<std::string>& names) {
    for (auto it = map.begin(); it != map.end();) {
        bool kept = false;
        for (const std::string& n : names) kept |= n == it->first;
        it = kept ? std::next(it) : map.erase(it);
    }
}

}  // namespace

void CMetricsRegistry::RetainDevices(const std::vector<std::string>& names) {
    std::lock_guard lock(mu_);
    RetainOnly(devices_, names);
}

// Appends the standing names to a copy, leaving the caller's list untouched.
void CMetricsRegistry::RetainChannels(const std::vector<std::string>& names) {
    std::lock_guard lock(mu_);
    std::vector<std::string> kept = names;
    kept.insert(kept.end(), standing_.begin(), standing_.end());
    RetainOnly(channels_, kept);
}

// Binding a pointer again replaces its channel; the map shares ownership, so a bound channel
// object outlives RetainChannels dropping its name.
void CMetricsRegistry::BindRequester(const void* requester,
                                     std::shared_ptr<ChannelMetrics> channel) {
    std::lock_guard lock(mu_);
    requesters_[requester] = std::move(channel);
}

void CMetricsRegistry::UnbindRequester(const void* requester) {
    std::lock_guard lock(mu_);
    requesters_.erase(requester);
}

// Null when the requester was never bound or has been unbound.
std::shared_ptr<ChannelMetrics> CMetricsRegistry::RequesterChannel(const void* requester) const {
    std::lock_guard lock(mu_);
    const auto it = requesters_.find(requester);
    return it == requesters_.end() ? nullptr : it->second;
}

void CMetricsRegistry::Render(std::string& out) const {
    // The objects are copied out under the lock (a handful of pointers); their atomics are read
    // after it, so producers and the registry's users never wait on a scrape.
    Entries<DeviceMetrics> devices;
    Entries<ChannelMetrics> channels;
    {
        std::lock_guard lock(mu_);
        devices.assign(devices_.begin(), devices_.end());
        channels.assign(channels_.begin(), channels_.end());
    }
    // About 450 bytes a device or channel: one reservation covers the text.
    out.reserve(out.size() + 4096 + 512 * (devices.size() + channels.size()));

    // Read afresh from /proc on each scrape; a figure that cannot be read still appears, as -1.
    const ProcessFigures proc = ReadProcessFigures();
    const double uptime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
    Family(out, "kestrel_process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "kestrel_process_resident_memory_bytes").Value(proc.resident_bytes);
    Family(out, "kestrel_process_threads", "gauge", "Threads of the gateway process.");
    Sample(out, "kestrel_process_threads").Value(proc.threads);
    Family(out, "kestrel_process_open_fds", "gauge", "Open file descriptors.");
    Sample(out, "kestrel_process_open_fds").Value(proc.open_fds);
    Family(out, "kestrel_process_uptime_seconds", "gauge", "Seconds since the gateway started.");
    Sample(out, "kestrel_process_uptime_seconds").Real(uptime);
    tick_.Render(out, "kestrel_main_tick_duration_seconds",
                 "Duration of the main loop's periodic duty.");

    DeviceFamily<DeviceMetrics>(
        out, devices, "kestrel_device_connected", "gauge",
        "Whether the device's OPC session is up (1) or not (0).",
        [](const DeviceMetrics& m) { return m.connected.load(std::memory_order_relaxed); });
    DeviceFamily<DeviceMetrics>(out, devices, "kestrel_device_reconnects_total", "counter",
                                "Sessions with the OPC server after the first.",
                                [](const DeviceMetrics& m) { return Load(m.reconnects); });
    DeviceFamily<DeviceMetrics>(out, devices, "kestrel_device_values_applied_total", "counter",
                                "Values from the OPC server applied to the device's tags.",
                                [](const DeviceMetrics& m) { return Load(m.values_applied); });
    DeviceFamily<DeviceMetrics>(
        out, devices, "kestrel_device_bad_quality_tags", "gauge",
        "Tags of the device whose quality is bad.",
        [](const DeviceMetrics& m) { return m.bad_quality_tags.load(std::memory_order_relaxed); });
    // The pointers point into objects held by the shared_ptrs in devices, so they stay valid for
    // the rest of Render even if the registry drops the names meanwhile.
    std::vector<std::pair<std::string, const WriteCounts*>> rows;
    for (const auto& [name, m] : devices) rows.emplace_back(name, &m->writes);
    WriteFamily(out, "kestrel_device_writes_total", "Writes to the device's items by result.",
                "device", rows, {});

    ChannelFamily(
        out, channels, "kestrel_channel_clients", "gauge", "Connected clients.",
        [](const ChannelMetrics& m) { return m.clients.load(std::memory_order_relaxed); });
    ChannelFamily(out, channels, "kestrel_channel_requests_total", "counter", "Requests served.",
                  [](const ChannelMetrics& m) { return Load(m.requests); });
    ChannelFamily(out, channels, "kestrel_channel_errors_total", "counter",
                  "Requests answered with an error.",
                  [](const ChannelMetrics& m) { return Load(m.errors); });
    ChannelFamily(out, channels, "kestrel_channel_dropped_total", "counter",
                  "Values, events or messages dropped because a queue was full.",
                  [](const ChannelMetrics& m) { return Load(m.dropped); });
    ChannelFamily(
        out, channels, "kestrel_channel_queued_items", "gauge",
        "Items waiting inside the channel (HTTP push batches, MQTT messages in the disk buffer).",
        [](const ChannelMetrics& m) { return m.queued_items.load(std::memory_order_relaxed); });
    ChannelFamily(out, channels, "kestrel_channel_buffered_bytes", "gauge",
                  "Bytes held by the channel's buffer.", [](const ChannelMetrics& m) {
                      return m.buffered_bytes.load(std::memory_order_relaxed);
                  });
    // The row vector is reused for channels, and kinds is filled at the same index so WriteFamily
    // pairs each channel with its kind.
    rows.clear();
    std::vector<const std::string*> kinds;
    for (const auto& [name, m] : channels) {
        rows.emplace_back(name, &m->writes);
        kinds.push_back(&m->kind);
    }
    WriteFamily(out, "kestrel_channel_writes_total", "Writes asked for by the channel by result.",
                "channel", rows, kinds);
}

// A function-local static, built on the first call; the language makes concurrent first calls wait
// for that one construction.
CMetricsRegistry& Metrics() {
    static CMetricsRegistry registry;
    return registry;
}

// The second field of statm is resident pages, scaled by the page size: 2500 pages of 4096 bytes
// give 10240000 bytes; the thread count comes from the status file's Threads line.
ProcessFigures ReadProcessFigures() {
    ProcessFigures f;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        long long size = 0, resident = 0;
        if (std::fscanf(statm, "%lld %lld", &size, &resident) == 2)
            f.resident_bytes = resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
        std::fclose(statm);
    }
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            long long n = 0;
            if (std::sscanf(line, "Threads: %lld", &n) == 1) {
                f.threads = n;
                break;
            }
        }
        std::fclose(status);
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int64_t n = 0;
        while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
        f.open_fds = n - 1;  // the directory's own descriptor
    }
    return f;
}

// Escapes only the three characters the text format requires and copies every other byte as it is,
// so a"b becomes a\"b and a line feed becomes \n.
void AppendLabelValue(std::string& out, const std::string& value) {
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

}  // namespace kestrel
