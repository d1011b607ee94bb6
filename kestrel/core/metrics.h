#pragma once
// The gateway's metrics: counters kept by device and channel name outside the objects an apply
// replaces (so they survive it), process figures, and their Prometheus text form. Producers on any
// thread bump atomics; a scrape reads them without stopping anyone.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel {

// How a write ended, as the metrics count it.
enum class WriteOutcome : uint8_t { kOk = 0, kFailed = 1, kRefused = 2 };
constexpr size_t kWriteOutcomes = 3;
const char* WriteOutcomeLabel(WriteOutcome outcome);

struct WriteCounts {
    std::array<std::atomic<uint64_t>, kWriteOutcomes> by_outcome{};
    void Count(WriteOutcome outcome) {
        by_outcome[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    }
};

struct DeviceMetrics {
    std::atomic<int32_t> connected{0};
    std::atomic<bool> ever_connected{false};
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> values_applied{0};
    std::atomic<int64_t> bad_quality_tags{0};  // refreshed by the main thread
    WriteCounts writes;

    // The link's session came up or went down; a session after the first is a reconnect.
    void NoteConnected(bool up);
};

struct ChannelMetrics {
    explicit ChannelMetrics(std::string kind_name) : kind(std::move(kind_name)) {}
    const std::string kind;
    std::atomic<int64_t> clients{-1};  // -1: the kind has no clients to count
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> dropped{0};
    // Sizes of what waits inside the channel (push queue, disk buffer, publish queues), by name.
    std::atomic<int64_t> queued_items{-1};
    std::atomic<int64_t> buffered_bytes{-1};
    WriteCounts writes;
};

// Durations of the main loop's periodic duty, in seconds.
class CTickHistogram {
  public:
    static constexpr std::array<double, 10> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                       0.025,  0.05,  0.1,    0.25,  1.0};
    void Observe(uint64_t micros);
    void Render(std::string& out, const char* name, const char* help) const;

  private:
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // the last: above all
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> sum_micros_{0};
};

class CMetricsRegistry {
  public:
    // Found or made; the same object for the same name until Retain drops it.
    std::shared_ptr<DeviceMetrics> Device(const std::string& name);
    // A `standing` channel is not one of the project's (the remote monitor server): an apply
    // keeps it.
    std::shared_ptr<ChannelMetrics> Channel(const std::string& name, const std::string& kind,
                                            bool standing = false);
    // After an apply: what the new configuration no longer has leaves the output.
    void RetainDevices(const std::vector<std::string>& names);
    void RetainChannels(const std::vector<std::string>& names);

    // The counters of the channel that asked for writes through `requester` (its answer sink).
    void BindRequester(const void* requester, std::shared_ptr<ChannelMetrics> channel);
    void UnbindRequester(const void* requester);
    std::shared_ptr<ChannelMetrics> RequesterChannel(const void* requester) const;

    CTickHistogram& tick() { return tick_; }

    // The whole exposition (text format 0.0.4), appended to `out`.
    void Render(std::string& out) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<DeviceMetrics>> devices_;
    std::map<std::string, std::shared_ptr<ChannelMetrics>> channels_;
    std::set<std::string> standing_;
    std::unordered_map<const void*, std::shared_ptr<ChannelMetrics>> requesters_;
    CTickHistogram tick_;
};

// The process's registry.
CMetricsRegistry& Metrics();

// The content type of the exposition.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Figures of this process read from /proc: resident bytes, threads, open descriptors; -1 when
// unreadable.
struct ProcessFigures {
    int64_t resident_bytes = -1;
    int64_t threads = -1;
    int64_t open_fds = -1;
};
ProcessFigures ReadProcessFigures();

// A label value as the text format escapes it (backslash, double quote, line feed).
void AppendLabelValue(std::string& out, const std::string& value);

}  // namespace kestrel
