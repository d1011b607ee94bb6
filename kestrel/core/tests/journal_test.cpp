// Log records as journal entries: the test binds the datagram socket the writer sends to and
// reads the fields back as the journal would.
#include "kestrel/core/journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/platform/unique_fd.h"
#include "kestrel/core/log.h"
#include "kestrel/core/output_model.h"

namespace kestrel {
namespace {

// Native protocol fields: KEY=value lines, or KEY, a line feed, a 64-bit little-endian length
// and that many bytes.
std::map<std::string, std::string> ParseEntry(const std::string& d) {
    std::map<std::string, std::string> fields;
    size_t at = 0;
    while (at < d.size()) {
        const size_t eq = d.find('=', at);
        const size_t nl = d.find('\n', at);
        if (nl == std::string::npos) break;
        if (eq != std::string::npos && eq < nl) {
            fields[d.substr(at, eq - at)] = d.substr(eq + 1, nl - eq - 1);
            at = nl + 1;
            continue;
        }
        const std::string key = d.substr(at, nl - at);
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(d[nl + 1 + i]);
        fields[key] = d.substr(nl + 9, n);
        at = nl + 9 + n + 1;
    }
    return fields;
}

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = "/tmp/kestrel-journal-test-" + std::to_string(::getpid());
        ::unlink(path_.c_str());
        sock_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ASSERT_EQ(::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    void TearDown() override { ::unlink(path_.c_str()); }

    std::map<std::string, std::string> SendAndRead(const PaneRow& row) {
        CJournalWriter writer(path_);
        EXPECT_TRUE(writer.Send(row));
        std::string buf(65536, '\0');
        const ssize_t n = ::recv(sock_.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
        EXPECT_GT(n, 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return ParseEntry(buf);
    }

    std::string path_;
    platform::UniqueFd sock_;
};

TEST_F(JournalTest, ARecordArrivesWithPriorityMessageIdSourceAndDevice) {
    const PaneRow run{CategoryName(kLogRun), "2026-01-01 00:00:00 000", "1", "Boiler",
                      "Connect failed after 3 tries"};
    auto fields = SendAndRead(run);
    EXPECT_EQ(fields["PRIORITY"], "4");
    EXPECT_EQ(fields["MESSAGE"], "Connect failed after 3 tries");
    EXPECT_EQ(fields["KESTREL_SOURCE"], "Boiler");
    EXPECT_EQ(fields["KESTREL_DEVICE"], "Boiler");
    EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "kestrel");
    const std::string id = fields["MESSAGE_ID"];
    EXPECT_EQ(id, JournalMessageId(LogMessageNumber(kLogRun, run.content)));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

    // The same message with other numbers in it is the same message; another text is not. A
    // system record names no device; an error is priority 3; a line break travels intact.
    const PaneRow again{CategoryName(kLogRun), "", "1", "Pump", "Connect failed after 12 tries"};
    EXPECT_EQ(SendAndRead(again)["MESSAGE_ID"], id);
    const PaneRow system{CategoryName(kLogSystem), "", "2", "系统", "two\nlines"};
    fields = SendAndRead(system);
    EXPECT_NE(fields["MESSAGE_ID"], id);
    EXPECT_EQ(fields["PRIORITY"], "3");
    EXPECT_EQ(fields.count("KESTREL_DEVICE"), 0u);
    EXPECT_EQ(fields["MESSAGE"], "two\nlines");
    EXPECT_EQ(fields["KESTREL_SOURCE"], "系统");
}

TEST_F(JournalTest, NoJournalAtThePathIsAFailedSend) {
    CJournalWriter writer(path_ + ".absent");
    EXPECT_FALSE(writer.Send(PaneRow{CategoryName(kLogSystem), "", "0", "系统", "x"}));
}

// JOURNAL_STREAM names the device and inode of the stream systemd connected: only that file
// matches.
TEST(JournalStream, MatchesOnlyTheNamedFile) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct stat st {};
    ASSERT_EQ(::fstat(::fileno(file), &st), 0);
    const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    EXPECT_TRUE(IsJournalStream(named.c_str(), ::fileno(file)));
    EXPECT_FALSE(IsJournalStream(other.c_str(), ::fileno(file)));
    EXPECT_FALSE(IsJournalStream(nullptr, ::fileno(file)));
    EXPECT_FALSE(IsJournalStream("garbage", ::fileno(file)));
    std::fclose(file);
}

}  // namespace
}  // namespace kestrel
