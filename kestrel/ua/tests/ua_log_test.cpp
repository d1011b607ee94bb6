// The stack's log lines in the project log: levels mapped, lines below the minimum dropped, and a
// server started with the logger writing nothing to stdout.
#include "kestrel/ua/ua_log.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestrel/core/log.h"

namespace kestrel {
namespace {

// Drains the whole general log queue and keeps only the records from `source`, in queue order;
// records from other sources are thrown away with the drain.
std::vector<LogRecord> FromSource(const std::string& source) {
    std::vector<LogRecord> out;
    for (LogRecord& r : GeneralLogQueue().TakeAll())
        if (r.source == source) out.push_back(std::move(r));
    return out;
}

TEST(UaLog, LevelsAreMappedAndLinesBelowTheMinimumDropped) {
    // Empties the queue first so records left by earlier tests are not counted here.
    GeneralLogQueue().TakeAll();
    std::vector<std::string> hooked;
    // The minimum is warning, so the debug and info lines below must reach neither the hook nor
    // the log.
    UA_Logger* logger = NewUaLogger(
        "UaLogTest", UA_LOGLEVEL_WARNING,
        [](void* context, UA_LogLevel, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        &hooked);
    UA_LOG_DEBUG(logger, UA_LOGCATEGORY_SERVER, "debug %d", 1);
    UA_LOG_INFO(logger, UA_LOGCATEGORY_SERVER, "info %d", 2);
    UA_LOG_WARNING(logger, UA_LOGCATEGORY_NETWORK, "warning %d", 3);
    UA_LOG_ERROR(logger, UA_LOGCATEGORY_CLIENT, "error %s", "four");
    UA_LOG_FATAL(logger, UA_LOGCATEGORY_SERVER, "fatal %d", 5);
    // The logger's clear frees its state and the logger itself, so `logger` is not touched after
    // this line.
    logger->clear(logger);

    const std::vector<LogRecord> records = FromSource("UaLogTest");
    const struct {
        int32_t level;
        const char* content;
    } expected[] = {{kLogWarning, "warning 3"}, {kLogError, "error four"}, {kLogError, "fatal 5"}};
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, expected[i].level) << i;
        EXPECT_EQ(records[i].content, expected[i].content) << i;
    }
    // The hook gets the formatted text, with the arguments already filled in, and only for lines
    // that pass the minimum.
    EXPECT_EQ(hooked, (std::vector<std::string>{"warning 3", "error four", "fatal 5"}));
}

// Binds to port 0 on loopback so the kernel picks a free port, reads that port back and closes the
// socket.
int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(UaLog, AServerWithTheLoggerWritesItsLinesToTheLogNotToStdout) {
    GeneralLogQueue().TakeAll();
    // Stdout is flushed and then fd 1 is pointed at a temporary file, so anything the server
    // writes to stdout lands there; `saved` keeps the original for the restore below.
    std::fflush(stdout);
    char path[] = "/tmp/ua_log_stdout_XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    const int saved = dup(1);
    dup2(capture, 1);

    UA_ServerConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = NewUaLogger("UaServerLog", UA_LOGLEVEL_INFO);
    UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(UnusedPort()), nullptr);
    UA_Server* server = UA_Server_newWithConfig(&config);
    ASSERT_NE(server, nullptr);
    const UA_StatusCode started = UA_Server_run_startup(server);
    // One pass without waiting, so start-up, an iteration and shutdown all run with this logger.
    UA_Server_run_iterate(server, false);
    UA_Server_run_shutdown(server);
    UA_Server_delete(server);

    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Seeking to the end gives the file size, which is the number of bytes written to stdout while
    // it was redirected.
    const off_t written = lseek(capture, 0, SEEK_END);
    close(capture);
    unlink(path);
    EXPECT_EQ(started, UA_STATUSCODE_GOOD);
    EXPECT_EQ(written, 0);
    // At info level the server must leave at least one record under its source, which shows its
    // lines went to the log.
    EXPECT_FALSE(FromSource("UaServerLog").empty());
}

}  // namespace
}  // namespace kestrel
