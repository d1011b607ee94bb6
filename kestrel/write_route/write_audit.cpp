/*
 * Turns a write's audit record into one JSON line and sends it both to a size-bounded rotating
 * file and to the general log. AuditLine builds the line using local helpers that escape strings,
 * print values and format UTC time. CWriteAudit guards its file with a mutex. Record stamps a
 * missing time, formats outside the lock, appends under it, and logs only after releasing it.
 * WriteAudit is the single process-wide instance, used before Open or after an empty Open only the
 * log receives records. AuditWriteAnswer builds a record that points into an answered request.
 */
#include "kestrel/write_route/write_audit.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/format.h"
#include "common/rotating_file.h"
#include "kestrel/core/log.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {

namespace {

// Bytes are read as unsigned, so those from 0x80 up are not taken for control characters and pass
// through as they are; UTF-8 text keeps its bytes.
void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void AppendJsonValue(std::string& out, const Value* v) {
    char buf[40];
    if (v == nullptr) {
        out += "null";
        return;
    }
    switch (v->kind) {
        case kValueInt32:
            std::snprintf(buf, sizeof buf, "%d", v->number.i32);
            out += buf;
            return;
        case kValueInt64:
            std::snprintf(buf, sizeof buf, "%" PRId64, v->number.i64);
            out += buf;
            return;
        case kValueFloat64:
            // JSON has no NaN or infinity; their text keeps them readable.
            if (!std::isfinite(v->number.f64)) {
                // %g gives nan, inf or -inf, which are then written as a quoted string.
                std::snprintf(buf, sizeof buf, "%g", v->number.f64);
                AppendJsonString(out, buf);
            } else {
                // Seventeen significant digits give back any finite double exactly, for example
                // 0.1 prints as 0.10000000000000001.
                std::snprintf(buf, sizeof buf, "%.17g", v->number.f64);
                out += buf;
            }
            return;
        case kValueText:
            AppendJsonString(out, v->text);
            return;
        default:
            out += "null";
    }
}

// Whole seconds go to gmtime_r and the remainder becomes the three-digit millisecond field. For
// example, 1765699200123 splits into 1765699200 seconds and 123 ms.
std::string UtcText(int64_t unix_ms) {
    const time_t sec = static_cast<time_t>(unix_ms / 1000);
    struct tm tm {};
    gmtime_r(&sec, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(unix_ms % 1000));
    return buf;
}

// Taken from the system clock, so audit times follow wall-clock adjustments.
int64_t NowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Keys always appear in this order, numbers come from AppendJsonValue, and the line ends with a
// newline that Record strips for the log.
std::string AuditLine(const AuditRecord& r) {
    // A static object, so the reference o stays valid when a record has no origin.
    static const WriteOrigin kNobody;
    const WriteOrigin& o = r.origin != nullptr ? *r.origin : kNobody;
    std::string out = "{\"time\":\"" + UtcText(r.unix_ms) + "\",\"channel\":";
    AppendJsonString(out, o.channel);
    out += ",\"peer\":";
    AppendJsonString(out, o.peer);
    out += ",\"identity\":";
    AppendJsonString(out, o.identity);
    out += ",\"tag\":";
    AppendJsonString(out, r.tag);
    out += ",\"old\":";
    AppendJsonValue(out, r.old_value);
    out += ",\"new\":";
    AppendJsonValue(out, r.new_value);
    out += ",\"result\":" + std::to_string(r.result) + ",\"text\":";
    AppendJsonString(out, r.text);
    out += "}\n";
    return out;
}

CWriteAudit::CWriteAudit() = default;
CWriteAudit::~CWriteAudit() = default;

// Closes any current file before opening the next and clears the failure flag, so the next failure
// is reported again. The folder is made with mode 0750 when missing, and mkdir's result is not
// checked here.
void CWriteAudit::Open(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    file_.reset();
    file_failed_ = false;
    if (dir.empty()) return;
    ::mkdir(dir.c_str(), 0750);
    // The file rotates at kMaxFileBytes, 4 MiB, keeping kKeptFiles older files beside it.
    file_ = std::make_unique<CRotatingFile>(dir + "/audit.log", kMaxFileBytes, kKeptFiles);
}

std::string CWriteAudit::path() const {
    std::lock_guard<std::mutex> lock(mu_);
    return file_ ? file_->path() : std::string();
}

// Works on a copy, so a zero time can be filled without changing the caller's record. The line is
// formatted before taking the lock, so other threads wait only for the append.
void CWriteAudit::Record(const AuditRecord& record) {
    AuditRecord r = record;
    if (r.unix_ms == 0) r.unix_ms = NowUnixMs();
    const std::string line = AuditLine(r);
    int error = 0;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the first failure after Open or after a successful append is reported; any success
        // re-arms the report.
        if (file_) {
            error = file_->Append(line);
            if (error == 0) {
                file_failed_ = false;
            } else if (file_failed_) {
                error = 0;  // said once already
            } else {
                file_failed_ = true;
                // The path is copied under the lock because Open may replace file_ once the lock
                // is released.
                path = file_->path();
            }
        }
    }
    // Logging happens outside mu_, so a slow log never holds up other threads' appends.
    if (error != 0)
        Log(kLogError, kLogSource,
            FormatText("audit file %s cannot be written: %s", path.c_str(), std::strerror(error)));
    // The log line is the record without its line end.
    Log(kLogInfo, kLogSource, line.substr(0, line.size() - 1));
}

// Built on first use; C++ makes that first construction thread-safe.
CWriteAudit& WriteAudit() {
    static CWriteAudit audit;
    return audit;
}

// The record points into the request, so the request must outlive this call. unix_ms stays 0, so
// Record stamps the current time.
void AuditWriteAnswer(const IoWriteRequest& request) {
    AuditRecord r;
    r.origin = &request.origin;
    r.tag = request.tag_name;
    r.old_value = &request.old_value;
    r.new_value = &request.value;
    r.result = request.result;
    r.text = request.result_text;
    WriteAudit().Record(r);
}

}  // namespace kestrel
