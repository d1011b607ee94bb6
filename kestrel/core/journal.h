#pragma once
// The systemd journal's native protocol: when the gateway's standard error is the journal's
// stream, each log record goes to it as a structured entry (priority, message id, source and
// device as fields) instead of a line of text.
#include <cstdint>
#include <string>

#include "common/platform/unique_fd.h"

namespace kestrel {

struct PaneRow;

// True when `journal_stream` ("device:inode", as systemd sets JOURNAL_STREAM) names the file
// open on `fd`.
bool IsJournalStream(const char* journal_stream, int fd);

// The entry's MESSAGE_ID: 32 lower-case hex digits, a fixed first half naming this program and
// the message number as the second.
std::string JournalMessageId(uint64_t number);

// The datagram of one log row.
std::string JournalEntry(const PaneRow& row);

class CJournalWriter {
  public:
    static constexpr const char* kSocketPath = "/run/systemd/journal/socket";
    explicit CJournalWriter(std::string socket_path = kSocketPath);
    // False when the entry could not be sent (the caller then writes the line as before).
    bool Send(const PaneRow& row);

  private:
    std::string path_;
    platform::UniqueFd fd_;
};

}  // namespace kestrel
