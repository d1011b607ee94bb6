/*
 * Checks that StartUpdateLink returns null when no host is set or when one setting is unusable.
 * Each such refusal must leave exactly one log record that names the bad setting without the key
 * or password text.
 */
#include <gtest/gtest.h>

#include "kestrel/core/log.h"
#include "kestrel/update/update_link.h"

namespace kestrel {
namespace {

TEST(StartUpdateLink, NothingWithoutAHostAndNoSecretInTheLog) {
    CPollLoop loop;
    UpdateSettings s;
    s.key = "0123456789abcdef";
    s.password = "open-sesame";
    // The key and password are set, yet without a host nothing is started.
    EXPECT_EQ(StartUpdateLink(loop, s, "/nonexistent/update"), nullptr);  // no host

    // With a host set, each case below changes one field of a copy of `s`, so only that field can
    // cause the refusal.
    s.host = "127.0.0.1";
    const struct {
        const char* what;
        UpdateSettings settings;
    } bad[] = {
        {"key",
         [&] {
             auto b = s;
             b.key = "0123456789abcdeX-too-long";
             return b;
         }()},
        {"iv",
         [&] {
             auto b = s;
             b.iv = "0123";
             return b;
         }()},
        {"disguise",
         [&] {
             auto b = s;
             b.disguise = "1,2,3";
             return b;
         }()},
        {"port",
         [&] {
             auto b = s;
             b.port = 70000;
             return b;
         }()},
    };
    for (const auto& c : bad) {
        // Drains earlier records so the one counted below comes from this call alone.
        GeneralLogQueue().TakeAll();
        EXPECT_EQ(StartUpdateLink(loop, c.settings, "/nonexistent/update"), nullptr) << c.what;
        const std::vector<LogRecord> records = GeneralLogQueue().TakeAll();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_NE(records[0].content.find(c.what), std::string::npos) << records[0].content;
        // The 15-character prefix matches both the valid key and the too-long one.
        for (const char* secret : {"0123456789abcde", "open-sesame"})
            EXPECT_EQ(records[0].content.find(secret), std::string::npos) << records[0].content;
    }
}

}  // namespace
}  // namespace kestrel
