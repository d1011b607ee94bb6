/*
 * Tests that a user line stores a salted PBKDF2-SHA256 hash rather than the password, that a
 * loaded list accepts only the exact user name and password, and that malformed lines and missing
 * files are rejected.
 */
#include "tools/kestrel-update-server/user_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/tests/test_support.h"

namespace kestrel::updsrv {
namespace {

TEST(UserList, OnlyTheRightPasswordPassesAndNoneIsStoredInTheClear) {
    const std::string line = MakeUserLine("guest", "s3cret", 1000);
    ASSERT_EQ(line.rfind("guest:pbkdf2-sha256:1000:", 0), 0u) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    // Each line gets its own salt.
    EXPECT_NE(line, MakeUserLine("guest", "s3cret", 1000));

    testing::TempDir dir;
    const std::string path = dir.Path() + "/users";
    // CRLF line ends, a comment line and a blank line surround the two user lines, and the list
    // must still hold exactly those two.
    std::ofstream(path) << "# site users\r\n"
                        << line << "\r\n\n"
                        << MakeUserLine("empty", "", 1000);
    CUserList users;
    ASSERT_EQ(users.Load(path), 0);
    EXPECT_EQ(users.Size(), 2u);
    EXPECT_TRUE(users.Check("guest", "s3cret"));
    EXPECT_FALSE(users.Check("guest", "s3cret "));
    EXPECT_FALSE(users.Check("Guest", "s3cret"));
    EXPECT_TRUE(users.Check("empty", ""));
    EXPECT_FALSE(users.Check("nobody", ""));

    // A colon in the user name would clash with the colon-separated fields, so MakeUserLine gives
    // an empty string.
    EXPECT_EQ(MakeUserLine("a:b", "x", 1000), "");
    const std::string hash(64, '0');
    const std::string bad[] = {
        "guest:s3cret",
        "guest:md5:1000:0011:" + hash,
        "guest:pbkdf2-sha256:0:0011:" + hash,
        ":pbkdf2-sha256:1000:0011:" + hash,
        "guest:pbkdf2-sha256:1000:0011:" + hash.substr(1) + "g",
        "guest:pbkdf2-sha256:1000:0011:00",
    };
    for (const std::string& b : bad) EXPECT_FALSE(users.AddLine(b)) << b;
    // One bad line makes the whole load fail with -3, which is distinct from the -1 a missing file
    // gives.
    std::ofstream(path) << line << "\nbroken line\n";
    EXPECT_EQ(users.Load(path), -3);
    EXPECT_EQ(users.Load(dir.Path() + "/missing"), -1);
}

}  // namespace
}  // namespace kestrel::updsrv
