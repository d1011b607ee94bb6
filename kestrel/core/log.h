#pragma once
// Log records and the bounded queues that carry them from any thread to the main thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time_parts.h"

namespace kestrel {

enum LogCategory : int32_t { kLogSystem = 0, kLogRun = 1, kLogConfig = 2 };

// A record's level. Any int32 is accepted: the output pane shows it clamped to 0..3 and comes
// forward for anything above information.
enum LogLevel : int32_t { kLogInfo = 0, kLogWarning = 1, kLogError = 2 };

struct LogRecord {
    int32_t category = kLogSystem;
    int32_t level = kLogInfo;
    TimeParts time;  // on the local clock
    std::string source;
    std::string content;
};

class CLogQueue {
  public:
    static constexpr size_t kMaxRecords = 1000;

    // Append; drop the oldest beyond 1000; set has-records; call the notifier (message 0x52C).
    void Post(LogRecord record);
    std::vector<LogRecord> TakeAll();
    bool HasRecords() const;
    // Stands in for the window handle to notify; called outside the lock.
    void SetNotify(std::function<void()> notify);

  private:
    mutable std::mutex mu_;
    // A queue nobody drains (a link without its status window) drops one record per post:
    // dropping from the front must not move the thousand others.
    std::deque<LogRecord> records_;
    bool has_records_ = false;
    std::function<void()> notify_;
};

// Keeps one peer or one cause from flooding the general log: records of one cause (category,
// source and text with its numbers left out) pass in a burst and then one per second; the
// others are counted and reported in one line, when the cause next passes or has been quiet for
// a second. All causes together pass at most kGlobalBurst, then kGlobalPerSecond per second. The
// link's own queue (its status window) gets every record; only the general log is limited.
class CLogLimiter {
  public:
    static constexpr double kBurst = 20;
    static constexpr double kPerSecond = 1;
    static constexpr double kGlobalBurst = 1000;
    static constexpr double kGlobalPerSecond = 50;
    static constexpr size_t kMaxCauses = 1024;   // beyond: new causes share the global bucket only
    static constexpr size_t kSampleBytes = 120;  // of the text quoted in a report

    // Whether a record may pass at now_ms (monotonic). Reports of suppressed records that are
    // due go to `reports` (to be posted before the record), whatever the answer.
    bool Admit(int32_t category, int32_t level, std::string_view source, std::string_view content,
               uint64_t now_ms, std::vector<LogRecord>* reports);
    size_t CauseCount() const;

  private:
    struct Bucket {
        double tokens = kBurst;
        uint64_t last_ms = 0;
        size_t suppressed = 0;
        LogRecord sample;  // category, level, source and text of the first one held back
    };
    static void Refill(double& tokens, uint64_t& last_ms, uint64_t now_ms, double burst,
                       double per_second);
    static LogRecord Report(LogRecord sample, size_t count);
    void Sweep(uint64_t now_ms, std::vector<LogRecord>* reports);

    mutable std::mutex mu_;
    std::unordered_map<uint64_t, Bucket> causes_;
    double global_tokens_ = kGlobalBurst;
    uint64_t global_last_ms_ = 0;
    size_t uncounted_ = 0;  // held back from causes beyond kMaxCauses
    uint64_t last_sweep_ms_ = 0;
};

// A record's message number: the same for every record of one message whatever the device,
// value or count in it (FNV-1a over the category and the text with each run of digits as '#').
uint64_t LogMessageNumber(int32_t category, std::string_view content);

// The application's general queue (one per process).
CLogQueue& GeneralLogQueue();

// Category 0. Does nothing when source or content is missing (null).
void Log(int32_t level, const char* source, const char* content);
void Log(int32_t level, const char* source, const std::string& content);
// Category 1, information: to the general queue and a copy to the link's own queue (may be null).
void LinkLog(CLogQueue* link_queue, const std::string& source, const std::string& content);
// Category 2, information, used while browsing and validating.
void ConfigLog(const std::string& source, const std::string& content);
// " {%s}" with the DA ProgID, else the AE ProgID, else empty.
std::string DeviceSourceText(const std::string& da_progid, const std::string& ae_progid);

}  // namespace kestrel
