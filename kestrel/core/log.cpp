/*
 * Carries log records from any thread into bounded queues, and limits how fast records reach the
 * general queue. Log, LinkLog and ConfigLog all go through PostGeneral. PostGeneral asks the
 * process-wide CLogLimiter whether the record may pass, posts any due suppression reports first,
 * then posts the record itself. The limiter keys each record by a hash of category, source and
 * digit-blind text. It keeps one token bucket per key and one shared bucket, under its own mutex,
 * apart from each queue's.
 */
#include "kestrel/core/log.h"

#include <algorithm>
#include <iterator>

#include "common/format.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {

void CLogQueue::Post(LogRecord record) {
    // The notifier is copied under the lock and called after the lock is released, so a notifier
    // that posts or takes records does not block on mu_.
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_.push_back(std::move(record));
        while (records_.size() > kMaxRecords) records_.pop_front();
        has_records_ = true;
        notify = notify_;
    }
    if (notify) notify();
}

std::vector<LogRecord> CLogQueue::TakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    // Moves every record out and empties the queue in one locked step, so a concurrent post lands
    // in this batch or the next, never both.
    std::vector<LogRecord> out(std::make_move_iterator(records_.begin()),
                               std::make_move_iterator(records_.end()));
    records_.clear();
    has_records_ = false;
    return out;
}

bool CLogQueue::HasRecords() const {
    std::lock_guard<std::mutex> lock(mu_);
    return has_records_;
}

void CLogQueue::SetNotify(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(mu_);
    notify_ = std::move(notify);
}

CLogQueue& GeneralLogQueue() {
    static CLogQueue queue;
    return queue;
}

namespace {

// FNV-1a 64-bit offset basis and prime; the same pair seeds both the cause key and the message
// number.
constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr uint64_t kSweepMs = 1000;

void HashByte(uint64_t& h, unsigned char b) {
    h = (h ^ b) * kFnvPrime;
}

// A text with every run of digits counting as one '#', so lines that differ only in a value, a
// port or a count hash alike. Hashed without copying: this runs for every record.
void HashTemplate(uint64_t& h, std::string_view content) {
    bool in_digits = false;
    for (char c : content) {
        const bool digit = c >= '0' && c <= '9';
        // Only the first digit of a run is hashed, as '#', and the rest of the run is skipped:
        // "port 502, 10 tries" hashes as "port #, # tries".
        if (!(digit && in_digits)) HashByte(h, static_cast<unsigned char>(digit ? '#' : c));
        in_digits = digit;
    }
}

// The cause of a record: category, source and text template.
uint64_t CauseKey(int32_t category, std::string_view source, std::string_view content) {
    uint64_t h = kFnvOffset;
    HashByte(h, static_cast<unsigned char>(category));
    for (char c : source) HashByte(h, static_cast<unsigned char>(c));
    // A zero byte closes the source, so source "ab" with text "c" hashes apart from source "a"
    // with text "bc".
    HashByte(h, 0);
    HashTemplate(h, content);
    return h;
}

}  // namespace

// Equals CauseKey with an empty source, so the number ignores which device logged the line.
uint64_t LogMessageNumber(int32_t category, std::string_view content) {
    uint64_t h = kFnvOffset;
    HashByte(h, static_cast<unsigned char>(category));
    HashByte(h, 0);
    HashTemplate(h, content);
    return h;
}

void CLogLimiter::Refill(double& tokens, uint64_t& last_ms, uint64_t now_ms, double burst,
                         double per_second) {
    // Adds per_second tokens per elapsed second, capped at burst: 0 tokens and 500 ms later at 1
    // per second gives 0.5, still short of the 1 a pass needs.
    if (now_ms >= last_ms) {
        tokens =
            std::min(burst, tokens + static_cast<double>(now_ms - last_ms) * per_second / 1000);
    } else {
        tokens = burst;  // the clock source was replaced (tests): start afresh
    }
    last_ms = now_ms;
}

LogRecord CLogLimiter::Report(LogRecord sample, size_t count) {
    // Quotes at most kSampleBytes bytes of the first held-back text, adding "..." when cut, and
    // stamps the report with the current time, not the sample's.
    std::string text = sample.content.substr(0, kSampleBytes);
    if (sample.content.size() > kSampleBytes) text += "...";
    sample.content = FormatText("已抑制 %zu 条相似的消息: %s", count, text.c_str());
    sample.time = LocalPartsNow();
    return sample;
}

void CLogLimiter::Sweep(uint64_t now_ms, std::vector<LogRecord>* reports) {
    // Sweeps at most once per kSweepMs; a clock that went backwards forces a sweep.
    if (now_ms >= last_sweep_ms_ && now_ms - last_sweep_ms_ < kSweepMs) return;
    last_sweep_ms_ = now_ms;
    for (auto it = causes_.begin(); it != causes_.end();) {
        Bucket& b = it->second;
        // Quiet means nothing came for a second; the held-back count is reported then, instead of
        // waiting for the cause's next passing record.
        const bool quiet = now_ms < b.last_ms || now_ms - b.last_ms >= kSweepMs;
        if (quiet && b.suppressed > 0 && reports != nullptr) {
            reports->push_back(Report(std::move(b.sample), b.suppressed));
            b.suppressed = 0;
        }
        // A cause whose bucket is full again is the same as one never seen.
        Refill(b.tokens, b.last_ms, now_ms, kBurst, kPerSecond);
        if (b.suppressed == 0 && b.tokens >= kBurst)
            it = causes_.erase(it);
        else
            ++it;
    }
    // Records refused while the cause table was full have no cause to report under, so they go out
    // as one warning with a fixed source.
    if (uncounted_ > 0 && reports != nullptr) {
        LogRecord sample;
        sample.source = "系统";
        sample.level = kLogWarning;
        reports->push_back(Report(std::move(sample), uncounted_));
        uncounted_ = 0;
    }
}

bool CLogLimiter::Admit(int32_t category, int32_t level, std::string_view source,
                        std::string_view content, uint64_t now_ms,
                        std::vector<LogRecord>* reports) {
    const uint64_t key = CauseKey(category, source, content);
    std::lock_guard lock(mu_);
    Sweep(now_ms, reports);
    Refill(global_tokens_, global_last_ms_, now_ms, kGlobalBurst, kGlobalPerSecond);
    auto it = causes_.find(key);
    if (it == causes_.end()) {
        // With kMaxCauses tracked, a new cause gets no bucket: it passes or fails on the global
        // bucket alone, and each failure only adds to uncounted_.
        if (causes_.size() >= kMaxCauses) {
            if (global_tokens_ < 1) {
                ++uncounted_;
                return false;
            }
            global_tokens_ -= 1;
            return true;
        }
        it = causes_.emplace(key, Bucket{}).first;
        it->second.last_ms = now_ms;
    }
    Bucket& b = it->second;
    Refill(b.tokens, b.last_ms, now_ms, kBurst, kPerSecond);
    // An empty cause bucket or an empty shared bucket holds the record back. Only the first
    // held-back record is kept as the sample, and later ones are only counted. Example: with a
    // fresh bucket, 25 records in one instant pass 20 and hold back 5.
    if (b.tokens < 1 || global_tokens_ < 1) {
        if (b.suppressed++ == 0) {
            b.sample.category = category;
            b.sample.level = level;
            b.sample.source.assign(source);
            b.sample.content.assign(content);
        }
        return false;
    }
    b.tokens -= 1;
    global_tokens_ -= 1;
    // The cause passes again after holding records back, so its report goes out now, ahead of this
    // record.
    if (b.suppressed > 0 && reports != nullptr) {
        reports->push_back(Report(std::move(b.sample), b.suppressed));
        b.suppressed = 0;
    }
    return true;
}

size_t CLogLimiter::CauseCount() const {
    std::lock_guard lock(mu_);
    return causes_.size();
}

namespace {

CLogLimiter& GeneralLimiter() {
    static CLogLimiter limiter;
    return limiter;
}

LogRecord MakeRecord(int32_t category, int32_t level, std::string source, std::string content) {
    LogRecord r;
    r.category = category;
    r.level = level;
    r.time = LocalPartsNow();
    r.source = std::move(source);
    r.content = std::move(content);
    return r;
}

// To the general queue, unless the limiter holds it back; due reports of held-back records go
// first.
void PostGeneral(int32_t category, int32_t level, std::string_view source, std::string_view content,
                 LogRecord* made = nullptr) {
    std::vector<LogRecord> reports;
    // Monotonic uptime keeps wall-clock changes from refilling or draining buckets.
    const bool pass =
        GeneralLimiter().Admit(category, level, source, content, CSysClock::UptimeMs(), &reports);
    for (LogRecord& r : reports) GeneralLogQueue().Post(std::move(r));
    if (!pass) return;
    // LinkLog hands over the record it already built, so the general copy carries the same
    // timestamp as the link's.
    if (made != nullptr) {
        GeneralLogQueue().Post(std::move(*made));
    } else {
        GeneralLogQueue().Post(
            MakeRecord(category, level, std::string(source), std::string(content)));
    }
}

}  // namespace

void Log(int32_t level, const char* source, const char* content) {
    if (source == nullptr || content == nullptr) return;
    PostGeneral(kLogSystem, level, source, content);
}

void Log(int32_t level, const char* source, const std::string& content) {
    if (source == nullptr) return;
    PostGeneral(kLogSystem, level, source, content);
}

void LinkLog(CLogQueue* link_queue, const std::string& source, const std::string& content) {
    if (link_queue == nullptr) {
        PostGeneral(kLogRun, kLogInfo, source, content);
        return;
    }
    LogRecord r = MakeRecord(kLogRun, kLogInfo, source, content);
    // Copied, not moved: r is still needed for the general queue below.
    link_queue->Post(r);
    PostGeneral(kLogRun, kLogInfo, source, content, &r);
}

void ConfigLog(const std::string& source, const std::string& content) {
    PostGeneral(kLogConfig, kLogInfo, source, content);
}

std::string DeviceSourceText(const std::string& da_progid, const std::string& ae_progid) {
    if (!da_progid.empty()) return " {" + da_progid + "}";
    if (!ae_progid.empty()) return " {" + ae_progid + "}";
    return std::string();
}

}  // namespace kestrel
