#pragma once
// The audit trail of writes: one record for every write a northbound client asked for, refused
// or answered by the device, to its own file of bounded size in the home (<home>/log/audit.log,
// a few older files kept beside it) and to the log. Cheap on the path of a write: one append to
// the file (no flush to disk per record), one log record, no queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kestrel/tagdb/tag_value.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

class CRotatingFile;

struct AuditRecord {
    int64_t unix_ms = 0;
    const WriteOrigin* origin = nullptr;
    std::string_view tag;
    const Value* old_value = nullptr;
    const Value* new_value = nullptr;
    int32_t result = 0;     // 0 done; negative: refused or failed
    std::string_view text;  // the refusal's reason or the device's result text
};

// One JSON object and a line end: {"time":"2026-12-14T08:00:00.123Z","channel":..,"peer":..,
// "identity":..,"tag":..,"old":..,"new":..,"result":0,"text":..}. Values are JSON numbers or
// strings (null for none); real numbers keep every digit.
std::string AuditLine(const AuditRecord& record);

class CWriteAudit {
  public:
    static constexpr uint64_t kMaxFileBytes = 4 << 20;
    static constexpr int kKeptFiles = 4;  // audit.log.1 .. audit.log.4
    static constexpr const char* kLogSource = "Audit";

    CWriteAudit();
    ~CWriteAudit();
    // Records go to `<dir>/audit.log` from now on (the folder is made when missing); an empty
    // `dir` leaves only the log. Any thread.
    void Open(const std::string& dir);
    // Any thread.
    void Record(const AuditRecord& record);
    std::string path() const;

  private:
    mutable std::mutex mu_;
    std::unique_ptr<CRotatingFile> file_;
    bool file_failed_ = false;  // reported once until the next Open
};

// The process's audit trail.
CWriteAudit& WriteAudit();

// The record of an answered request (its origin, tag name, old value, value and result).
void AuditWriteAnswer(const IoWriteRequest& request);

}  // namespace kestrel
