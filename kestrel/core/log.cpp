#include "kestrel/core/log.h"

namespace kestrel {

void CLogQueue::Post(LogRecord record) {
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_.push_back(std::move(record));
        if (records_.size() > kMaxRecords) {
            records_.erase(records_.begin(),
                           records_.begin() + static_cast<long>(records_.size() - kMaxRecords));
        }
        has_records_ = true;
        notify = notify_;
    }
    if (notify) notify();
}

std::vector<LogRecord> CLogQueue::TakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LogRecord> out;
    out.swap(records_);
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
LogRecord MakeRecord(int32_t category, int32_t level, std::string source, std::string content) {
    LogRecord r;
    r.category = category;
    r.level = level;
    r.time = LocalPartsNow();
    r.source = std::move(source);
    r.content = std::move(content);
    return r;
}
}  // namespace

void Log(int32_t level, const char* source, const char* content) {
    if (source == nullptr || content == nullptr) return;
    GeneralLogQueue().Post(MakeRecord(kLogSystem, level, source, content));
}

void Log(int32_t level, const char* source, const std::string& content) {
    if (source == nullptr) return;
    GeneralLogQueue().Post(MakeRecord(kLogSystem, level, source, content));
}

void LinkLog(CLogQueue* link_queue, const std::string& source, const std::string& content) {
    LogRecord r = MakeRecord(kLogRun, kLogInfo, source, content);
    if (link_queue != nullptr) link_queue->Post(r);
    GeneralLogQueue().Post(std::move(r));
}

void ConfigLog(const std::string& source, const std::string& content) {
    GeneralLogQueue().Post(MakeRecord(kLogConfig, kLogInfo, source, content));
}

std::string DeviceSourceText(const std::string& da_progid, const std::string& ae_progid) {
    if (!da_progid.empty()) return " {" + da_progid + "}";
    if (!ae_progid.empty()) return " {" + ae_progid + "}";
    return std::string();
}

}  // namespace kestrel
