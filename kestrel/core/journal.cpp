#include "kestrel/core/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrel/core/log.h"
#include "kestrel/core/output_model.h"

namespace kestrel {

namespace {

// The first half of every MESSAGE_ID: "kestrel1" in ASCII, so the ids of this program never meet
// another's.
constexpr uint64_t kIdPrefix = 0x6b65737472656c31ull;

// Journal priorities (syslog's): error 3, warning 4, information 6; above error, critical.
int PriorityOf(int level) {
    if (level <= kLogInfo) return 6;
    if (level == kLogWarning) return 4;
    if (level == kLogError) return 3;
    return 2;
}

int CategoryOf(const std::string& name) {
    for (int c : {kLogSystem, kLogRun, kLogConfig})
        if (name == CategoryName(c)) return c;
    return kLogSystem;
}

// KEY=value, or, for a value with a line break, KEY, a line break, its 64-bit little-endian
// length and the value.
void Field(std::string& out, const char* key, const std::string& value) {
    out += key;
    if (value.find('\n') == std::string::npos) {
        out += '=';
        out += value;
    } else {
        out += '\n';
        uint64_t n = value.size();
        for (int i = 0; i < 8; ++i, n >>= 8) out += static_cast<char>(n & 0xFF);
        out += value;
    }
    out += '\n';
}

}  // namespace

bool IsJournalStream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(journal_stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string JournalMessageId(uint64_t number) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, kIdPrefix, number);
    return buf;
}

std::string JournalEntry(const PaneRow& row) {
    const int category = CategoryOf(row.category);
    std::string out;
    out.reserve(160 + row.content.size() + row.source.size() * 2);
    Field(out, "PRIORITY", std::to_string(PriorityOf(std::atoi(row.level.c_str()))));
    Field(out, "SYSLOG_IDENTIFIER", "kestrel");
    Field(out, "MESSAGE_ID", JournalMessageId(LogMessageNumber(category, row.content)));
    Field(out, "KESTREL_CATEGORY", std::to_string(category));
    Field(out, "KESTREL_SOURCE", row.source);
    // The run log's records are a device's (its name, or its server's ProgID).
    if (category == kLogRun) Field(out, "KESTREL_DEVICE", row.source);
    Field(out, "MESSAGE", row.content);
    return out;
}

CJournalWriter::CJournalWriter(std::string socket_path)
    : path_(std::move(socket_path)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

bool CJournalWriter::Send(const PaneRow& row) {
    if (!fd_.Valid()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    const std::string entry = JournalEntry(row);
    const ssize_t n = ::sendto(fd_.Get(), entry.data(), entry.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return n == static_cast<ssize_t>(entry.size());
}

}  // namespace kestrel
