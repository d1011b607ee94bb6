#pragma once
// CHTMonitor: the rows of the "HTTP服务" monitor window. The channel thread and the push thread
// both write rows, and the window reads them on the main thread, so every access takes the lock.
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "kestrel/channels/traffic_record.h"

namespace kestrel {

class CXObjectPool;
struct ChannelMetrics;

class CHTMonitor {
  public:
    // Other channels served from their own threads keep their rows the same way under their
    // own window title.
    explicit CHTMonitor(std::string title = "HTTP服务") : rows_(std::move(title)) {}

    // printf rules into 4096 bytes, as every monitor row.
    void Add(int32_t direction, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void AddText(int32_t direction, const std::string& text) { Add(direction, "%s", text.c_str()); }

    // Runs `read` with the rows under the lock (for the window and for tests).
    template <typename F>
    void Read(F&& read) const {
        std::lock_guard<std::mutex> lock(mu_);
        read(static_cast<const CTrafficMonitor&>(rows_));
    }
    // True when a kept row contains `text` (any direction when `direction` < 0).
    bool Has(std::string_view text, int32_t direction = -1) const;
    // How many kept rows contain `text`.
    size_t CountOf(std::string_view text) const;

    void Show();
    void Hide();
    bool visible() const;

  private:
    mutable std::mutex mu_;
    CTrafficMonitor rows_;
};

// The channel threads fed by a change pool (HTTP, MQTT, OPC UA) report what the pool dropped
// since the last call, in the log and on their monitor; `seen` keeps the count reported so far.
// `what` names the pool's items ("values and event lists").
// The losses are also counted in `metrics` when given.
void ReportPoolLosses(const CXObjectPool& pool, uint64_t& seen, const char* log_source,
                      CHTMonitor& monitor, ChannelMetrics* metrics, const char* what);

}  // namespace kestrel
