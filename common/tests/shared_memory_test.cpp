/*
 * Checks CSharedMemory, which maps a named block backed by the file <runtime dir>/<name>.shm,
 * sized to the request, where a forked child opening the same name sees and changes the same
 * bytes. The file is removed by a Close once no other holder remains, and a holder that exits
 * without Close leaves the block and its contents for the next opener.
 */
#include "common/platform/shared_memory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/tests/test_support.h"

namespace kestrel::platform {
namespace {

class SharedMemory : public testing::RuntimeDirTest {
  protected:
    bool NameExists(const std::string& name) const {
        return std::filesystem::exists(SharedBlockPath(name));
    }
};

TEST_F(SharedMemory, SecondProcessSeesTheSameBytes) {
    const std::string name = UniqueKey("SHM");
    CSharedMemory shm;
    ASSERT_EQ(shm.Open(name, 5000), 0);
    EXPECT_EQ(SharedBlockPath(name), runtime_.Path() + "/" + name + ".shm");
    EXPECT_EQ(std::filesystem::file_size(SharedBlockPath(name)), 5000u);
    EXPECT_EQ(shm.Data()[4999], 0);  // a new block is zero-filled
    shm.Data()[0] = 0x5A;
    shm.Data()[4999] = 0xA5;

    // The child returns 1 or 2 to show which step failed; 0 means it read the parent's bytes and
    // wrote its own.
    EXPECT_EQ(testing::RunInChild([&] {
                  CSharedMemory other;
                  if (other.Open(name, 5000) != 0) return 1;
                  if (other.Data()[0] != 0x5A || other.Data()[4999] != 0xA5) return 2;
                  other.Data()[1] = 0x33;
                  return 0;
              }),
              0);
    EXPECT_EQ(shm.Data()[1], 0x33);
    // The child closed, but we still have it: the name stays.
    EXPECT_TRUE(NameExists(name));
    shm.Close();
    EXPECT_FALSE(NameExists(name));
}

TEST_F(SharedMemory, CrashedUserLeavesTheBlockForTheNextOpener) {
    const std::string name = UniqueKey("KEEP");
    EXPECT_EQ(testing::RunInChild([&] {
                  CSharedMemory shm;
                  if (shm.Open(name, 64) != 0) return 1;
                  shm.Data()[7] = 7;
                  ::_exit(0);  // no Close: as if the program died
              }),
              0);
    CSharedMemory shm;
    ASSERT_EQ(shm.Open(name, 64), 0);
    EXPECT_EQ(shm.Data()[7], 7);
    shm.Close();
    // Closing removes the file even though this process did not create the block.
    EXPECT_FALSE(NameExists(name));
}

TEST_F(SharedMemory, RefusesBadNames) {
    CSharedMemory shm;
    EXPECT_EQ(shm.Open("", 64), -1);
    EXPECT_EQ(shm.Open("a/b", 64), -1);
    // A size of zero is refused like a bad name.
    EXPECT_EQ(shm.Open(UniqueKey("ZERO"), 0), -1);
    EXPECT_FALSE(shm.IsOpen());
}

}  // namespace
}  // namespace kestrel::platform
