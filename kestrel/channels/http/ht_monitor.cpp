/*
 * Wraps a CTrafficMonitor behind one mutex so rows can be added, searched and shown from several
 * threads. ReportPoolLosses turns growth in a pool's drop counter into a log line, a monitor row
 * and, optionally, a metrics increment.
 */
#include "kestrel/channels/http/ht_monitor.h"

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/core/metrics.h"
#include "kestrel/tagdb/object_pool.h"

namespace kestrel {

void CHTMonitor::Add(int32_t direction, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The va_list is consumed under the lock; va_end follows only after the lock is released.
        rows_.AddV(direction, nullptr, 0, fmt, ap);
    }
    va_end(ap);
}

size_t CHTMonitor::CountOf(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
        // Substring match; each row counts at most once, however often `text` occurs in it.
        if (rows_.at(i).description.find(text) != std::string::npos) ++n;
    }
    return n;
}

bool CHTMonitor::Has(std::string_view text, int32_t direction) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < rows_.size(); ++i) {
        const TrafficRecord& r = rows_.at(i);
        // A negative `direction` matches rows of every direction.
        if ((direction < 0 || r.direction == direction) &&
            r.description.find(text) != std::string::npos)
            return true;
    }
    return false;
}

void CHTMonitor::Show() {
    std::lock_guard<std::mutex> lock(mu_);
    rows_.Show();
}

void CHTMonitor::Hide() {
    std::lock_guard<std::mutex> lock(mu_);
    rows_.Hide();
}

bool CHTMonitor::visible() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_.visible();
}

void ReportPoolLosses(const CXObjectPool& pool, uint64_t& seen, const char* log_source,
                      CHTMonitor& monitor, ChannelMetrics* metrics, const char* what) {
    const uint64_t dropped = pool.Dropped();
    // Nothing new dropped: no log, row or metric.
    if (dropped == seen) return;
    // Only the drops since the last report are added: with `seen` 10 and Dropped() 15, 5 is added,
    // the text says 5 and `seen` becomes 15.
    if (metrics != nullptr) metrics->dropped.fetch_add(dropped - seen, std::memory_order_relaxed);
    const std::string text = FormatText("Change pool overflow: %llu %s dropped.",
                                        static_cast<unsigned long long>(dropped - seen), what);
    seen = dropped;
    Log(kLogInfo, log_source, text);
    monitor.AddText(kTrafficRx, text);
}

}  // namespace kestrel
