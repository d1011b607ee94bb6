#pragma once
// Log records and the bounded queues that carry them from any thread to the main thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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
    std::vector<LogRecord> records_;
    bool has_records_ = false;
    std::function<void()> notify_;
};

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
