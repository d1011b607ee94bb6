#pragma once
// The process's audit trail of writes sent to a folder of the test's own and read back, record by
// record. Header only: channel tests use it without linking the gateway.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/write_route/write_audit.h"

namespace kestrel::testing {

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
        size_t n = 0;
        for (const std::string& line : Records()) {
            bool all = true;
            for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
            n += all ? 1 : 0;
        }
        return n;
    }

  private:
    std::string dir_;
};

}  // namespace kestrel::testing
