#pragma once
// The process's audit trail of writes sent to a folder of the test's own and read back, record by
// record. Header only: channel tests use it without linking the gateway.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/write_route/write_audit.h"

namespace kestrel::testing {

// The lines of an audit trail `text` holding every one of `parts` (JSON members as written:
// "\"result\":-3").
inline size_t CountAuditRecords(std::string_view text, std::span<const std::string_view> parts) {
    size_t n = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        bool all = true;
        for (std::string_view p : parts) all = all && line.find(p) != std::string_view::npos;
        n += all ? 1 : 0;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return n;
}

inline size_t CountAuditRecords(std::string_view text,
                                std::initializer_list<std::string_view> parts) {
    return CountAuditRecords(text, std::span<const std::string_view>(parts.begin(), parts.size()));
}

class AuditTrail {
  public:
    AuditTrail() {
        std::string dir = (std::filesystem::temp_directory_path() / "audit-XXXXXX").string();
        if (mkdtemp(dir.data()) != nullptr) dir_ = dir;
        WriteAudit().Open(dir_);
    }
    ~AuditTrail() {
        WriteAudit().Open({});
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;

    std::vector<std::string> Records() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/audit.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The records holding every one of `parts` (JSON members as written: "\"result\":-3").
    size_t Count(std::initializer_list<std::string_view> parts) const {
        std::ifstream in(dir_ + "/audit.log");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return CountAuditRecords(text, parts);
    }

  private:
    std::string dir_;
};

}  // namespace kestrel::testing
