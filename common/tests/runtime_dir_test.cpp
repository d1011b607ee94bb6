// Runtime objects of a user live in a directory only that user may use: objects of another
// user, links and a directory others may enter are refused, and message names are files there
// that nobody else can take first.
#include "common/platform/runtime_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/platform/msg_socket.h"
#include "common/platform/named_lock.h"
#include "common/platform/shared_memory.h"
#include "common/tests/test_support.h"

namespace kestrel::platform {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

class RuntimeDir : public testing::RuntimeDirTest {
  protected:
    // A file of another user where an object of ours would be (needs root to make).
    bool PlantForeign(const std::string& path) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666));
        return fd.Valid() && ::fchown(fd.Get(), kOtherUser, kOtherUser) == 0;
    }
};

TEST_F(RuntimeDir, ObjectsOfAnotherUserAndLinksAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
    const std::string key = UniqueKey("FOREIGN");
    ASSERT_TRUE(PlantForeign(LockFilePath(key)));
    CNamedLock lock(key);
    EXPECT_EQ(lock.Open(), -1);
    EXPECT_EQ(lock.Error(), EPERM);
    EXPECT_NE(RuntimeProblem(lock.Error()).find("another user"), std::string::npos);

    const std::string block = UniqueKey("BLOCK");
    ASSERT_TRUE(PlantForeign(SharedBlockPath(block)));
    CSharedMemory shm;
    EXPECT_EQ(shm.Open(block, 64), -1);

    const std::string linked = UniqueKey("LINKED");
    ASSERT_EQ(::symlink("/etc/passwd", LockFilePath(linked).c_str()), 0);
    CNamedLock via_link(linked);
    EXPECT_EQ(via_link.Open(), -1);
}

TEST_F(RuntimeDir, ADirectoryOthersMayUseIsRefused) {
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0755), 0);
    CNamedLock lock(UniqueKey("OPEN_DIR"));
    EXPECT_EQ(lock.Open(), -1);
    EXPECT_EQ(lock.Error(), EPERM);
    CMessageReceiver rx;
    EXPECT_EQ(rx.Bind(UniqueKey("OPEN_WND")), -1);
    EXPECT_EQ(rx.Error(), EPERM);
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0700), 0);
    EXPECT_EQ(lock.Open(), 0);
}

TEST_F(RuntimeDir, WithoutTheSessionDirectoryOneOfOurOwnIsMade) {
    testing::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    const std::string dir = RuntimeDirPath();
    EXPECT_EQ(dir, "/tmp/kestrel-" + std::to_string(::geteuid()));
    ASSERT_EQ(PrepareRuntimeDir(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// A message name is a socket file in the directory: a file left by a program that ended is
// replaced, and closing removes it.
TEST_F(RuntimeDir, MessageNamesAreSocketFilesInTheDirectory) {
    const std::string name = UniqueKey("FILE_WND");
    const std::string path = runtime_.Path() + "/" + name + ".msg";
    {
        UniqueFd stale(::socket(AF_UNIX, SOCK_DGRAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    CMessageReceiver rx;
    ASSERT_EQ(rx.Bind(name), 0);
    EXPECT_TRUE(IsProgramListening(name));
    EXPECT_EQ(PostProgramMessage(name, 7, 1, 2), 0);
    rx.Close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kestrel::platform
