/*
 * Exercises the block two programs share: one side uses CCommSpace, while another process maps the
 * same file raw and reads or writes fields by byte offset, so the tests pin the layout itself. The
 * block is a 36-byte header of little-endian 32-bit fields (heartbeat at 0, watchdog window at 4,
 * gateway window at 8, used bytes and record counts of area A at 16 and 20 and of area B at 28 and
 * 32) followed by two 65536-byte record areas. A named lock guards access, and Close removes the
 * block's file.
 */
#include "common/comm_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/tests/test_support.h"

namespace kestrel {
namespace {

// The block mapped the plain way, as any other program would, to check the layout by offset.
class RawBlock {
  public:
    // Maps the whole file at the size fstat reports; if open, stat or mmap fails, data_ stays null
    // and Mapped() is false, so callers must check it before Get or Put.
    explicit RawBlock(const std::string& key) {
        const std::string path = platform::SharedBlockPath(key + "_COMMSPACE");
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        struct stat st {};
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return;
        size_ = static_cast<size_t>(st.st_size);
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
    }
    ~RawBlock() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    RawBlock(const RawBlock&) = delete;
    RawBlock& operator=(const RawBlock&) = delete;

    bool Mapped() const { return data_ != nullptr; }
    size_t Size() const { return size_; }
    // Builds the value byte by byte, lowest byte first, so the check holds the little-endian
    // layout whatever the host's byte order; off must leave four bytes inside the mapping.
    uint32_t Get(size_t off) const {
        return uint32_t(data_[off]) | uint32_t(data_[off + 1]) << 8 |
               uint32_t(data_[off + 2]) << 16 | uint32_t(data_[off + 3]) << 24;
    }
    void Put(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) data_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint8_t* Data() { return data_; }

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

class CommSpace : public testing::RuntimeDirTest {
  protected:
    std::string key_ = UniqueKey("_OPT_GW");
};

TEST_F(CommSpace, NamesFollowTheDirectoryKey) {
    EXPECT_EQ(CCommSpace::BlockName("_OPT_GW"), "_OPT_GW_COMMSPACE");
    EXPECT_EQ(CCommSpace::LockName("_OPT_GW"), "MTX__OPT_GW_COMMSPACE");
    // 131108 is the 36-byte header plus two 65536-byte areas.
    EXPECT_EQ(CCommSpace::kBlockSize, 131108u);
}

TEST_F(CommSpace, SecondProcessSeesTheLayout) {
    CCommSpace gw(key_);
    ASSERT_EQ(gw.Open(), 0);
    ASSERT_EQ(gw.SetGatewayWindow(0x11223344), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(gw.Beat(), 0);

    EXPECT_EQ(testing::RunInChild([&] {
                  RawBlock raw(key_);
                  if (!raw.Mapped() || raw.Size() != 131108) return 1;
                  // After three beats the heartbeat is 3, the watchdog window is still zero and
                  // the gateway window holds what was set.
                  if (raw.Get(0) != 3 || raw.Get(4) != 0 || raw.Get(8) != 0x11223344) return 2;
                  if (raw.Data()[8] != 0x44) return 3;  // little-endian
                  raw.Put(4, 4242);                     // the watchdog's pid
                  return 0;
              }),
              0);
    // The parent reads back the value the child wrote raw at offset 4, so writes through either
    // mapping are seen by the other.
    CCommSpace::Header h;
    ASSERT_EQ(gw.ReadHeader(h), 0);
    EXPECT_EQ(h.heartbeat, 3u);
    EXPECT_EQ(h.watchdog_window, 4242u);
    EXPECT_EQ(h.gateway_window, 0x11223344u);
    gw.Close();
    EXPECT_FALSE(std::filesystem::exists(platform::SharedBlockPath(key_ + "_COMMSPACE")));
}

// A home deep in the file system gives a key longer than a file name may be: the block and its
// lock still work, and another process with the same key finds them.
TEST_F(CommSpace, KeyOfAVeryLongHomeStillNamesOneSharedBlock) {
    // 400 extra characters push the key past the file-name limit, so every process must shorten
    // the block and lock names the same way to meet.
    const std::string long_key = key_ + std::string(400, 'D');
    CCommSpace gw(long_key);
    ASSERT_EQ(gw.Open(), 0);
    ASSERT_EQ(gw.Beat(), 0);
    EXPECT_EQ(testing::RunInChild([&] {
                  CCommSpace wd(long_key);
                  uint32_t beat = 0;
                  if (wd.OpenAsWatchdog() != 0 || wd.ReadHeartbeat(beat) != 0) return 1;
                  return beat == 1 ? 0 : 2;
              }),
              0);
    // A key that differs only at its end has a block of its own.
    CCommSpace other(key_ + std::string(399, 'D') + "E");
    ASSERT_EQ(other.Open(), 0);
    uint32_t beat = 99;
    // A fresh block reads heartbeat 0, showing that the shortened names of the two keys did not
    // collide.
    ASSERT_EQ(other.ReadHeartbeat(beat), 0);
    EXPECT_EQ(beat, 0u);
}

TEST_F(CommSpace, WatchdogOpenClearsTheCountersButKeepsTheHeartbeat) {
    CCommSpace gw(key_);
    ASSERT_EQ(gw.Open(), 0);
    RawBlock raw(key_);
    ASSERT_TRUE(raw.Mapped());
    // Fills all nine header fields with 0x100 plus their offset, so each field that is cleared or
    // kept can be told apart.
    for (size_t off = 0; off < 36; off += 4) raw.Put(off, 0x100 + static_cast<uint32_t>(off));

    CCommSpace wd(key_);
    ASSERT_EQ(wd.OpenAsWatchdog(), 0);
    // Only the used-byte and record counts of both areas (16, 20, 28, 32) are zeroed; the
    // heartbeat and the other fields keep their values.
    const std::pair<size_t, uint32_t> expected[] = {
        {0, 0x100}, {4, 0x104},  {8, 0x108}, {12, 0x10C}, {16, 0},
        {20, 0},    {24, 0x118}, {28, 0},    {32, 0},
    };
    for (const auto& [off, v] : expected) EXPECT_EQ(raw.Get(off), v) << "offset " << off;

    ASSERT_EQ(wd.SetWatchdogWindow(77), 0);
    uint32_t beat = 0;
    ASSERT_EQ(wd.ReadHeartbeat(beat), 0);
    EXPECT_EQ(beat, 0x100u);
    EXPECT_EQ(raw.Get(4), 77u);
}

TEST_F(CommSpace, HeartbeatWraps) {
    CCommSpace gw(key_);
    ASSERT_EQ(gw.Open(), 0);
    RawBlock raw(key_);
    ASSERT_TRUE(raw.Mapped());
    // The heartbeat is an unsigned 32-bit counter: past 0x7FFFFFFF it just goes on, and 0xFFFFFFFF
    // wraps to 0.
    const std::pair<uint32_t, uint32_t> cases[] = {{0x7FFFFFFF, 0x80000000}, {0xFFFFFFFF, 0}};
    for (const auto& [before, after] : cases) {
        raw.Put(0, before);
        ASSERT_EQ(gw.Beat(), 0);
        uint32_t beat = 1;
        ASSERT_EQ(gw.ReadHeartbeat(beat), 0);
        EXPECT_EQ(beat, after);
    }
}

TEST_F(CommSpace, EveryOperationRefusesWhenNotOpen) {
    CCommSpace cs(key_);
    CCommSpace::Header h{7, 7, 7};
    uint32_t beat = 7;
    std::vector<CCommSpace::Record> records;
    EXPECT_EQ(cs.Beat(), -1);
    EXPECT_EQ(cs.SetGatewayWindow(1), -1);
    EXPECT_EQ(cs.SetWatchdogWindow(1), -1);
    EXPECT_EQ(cs.ReadHeader(h), -1);
    EXPECT_EQ(cs.ReadHeartbeat(beat), -1);
    EXPECT_EQ(cs.WriteRecord(CCommSpace::Area::kB, {}, {}), -1);
    EXPECT_EQ(cs.DrainAreaB(records), -1);
    EXPECT_EQ(h.heartbeat, 7u);
    EXPECT_EQ(beat, 7u);
}

// The gateway's beat never waits for the lock: held elsewhere, the beat is skipped.
TEST_F(CommSpace, ABeatDoesNotWaitForAHeldLock) {
    CCommSpace gw(key_);
    ASSERT_EQ(gw.Open(), 0);
    testing::Pipe held;
    testing::Pipe release;
    const pid_t child = testing::StartChild([&] {
        platform::CNamedLock lock(CCommSpace::LockName(key_));
        if (lock.Open() != 0 || lock.Lock() != 0) return 1;
        held.Send();
        release.Wait();
        return 0;
    });
    ASSERT_EQ(held.Wait(), 'x');
    // Beat returns kLockBusy at once; even after SetLockWait(10), SetGatewayWindow also returns
    // kLockBusy while the child still holds the lock.
    EXPECT_EQ(gw.Beat(), CCommSpace::kLockBusy);
    gw.SetLockWait(10);
    EXPECT_EQ(gw.SetGatewayWindow(1), CCommSpace::kLockBusy);
    release.Send();
    EXPECT_EQ(testing::WaitChild(child), 0);
    // The child has exited and freed the lock, and this is the first beat that counted, so the
    // heartbeat is 1.
    EXPECT_EQ(gw.Beat(), 0);
    uint32_t beat = 0;
    EXPECT_EQ(gw.ReadHeartbeat(beat), 0);
    EXPECT_EQ(beat, 1u);
}

TEST_F(CommSpace, OpenFailsWithoutALockPlace) {
    // Points the runtime directory at a path that does not exist, so no lock file can be made;
    // Open must fail without leaving a block behind.
    testing::ScopedEnv gone("XDG_RUNTIME_DIR", runtime_.Path() + "/missing");
    CCommSpace gw(key_);
    EXPECT_EQ(gw.Open(), -1);
    EXPECT_FALSE(gw.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(platform::SharedBlockPath(key_ + "_COMMSPACE")));
}

TEST_F(CommSpace, AreaBRecordsAreDrainedInOrder) {
    CCommSpace wd(key_);
    ASSERT_EQ(wd.OpenAsWatchdog(), 0);
    std::array<uint8_t, 44> head{};
    head[0] = 1;
    head[43] = 9;
    const std::vector<uint8_t> one = {1, 2, 3};
    ASSERT_EQ(wd.WriteRecord(CCommSpace::Area::kB, head, one), 0);
    head[0] = 2;
    ASSERT_EQ(wd.WriteRecord(CCommSpace::Area::kB, head, {}), 0);

    RawBlock raw(key_);
    ASSERT_TRUE(raw.Mapped());
    // Each record is a 44-byte header, a 4-byte length and its data: 44+4+3 for the first plus
    // 44+4 for the empty second gives 99 used bytes.
    EXPECT_EQ(raw.Get(28), 44u + 4 + 3 + 44 + 4);
    EXPECT_EQ(raw.Get(32), 2u);
    // Area B starts after the 36-byte header and the 65536-byte area A, and a record's length
    // field follows its 44-byte header.
    EXPECT_EQ(raw.Get(36 + 65536 + 44), 3u);  // length of the first record
    EXPECT_EQ(raw.Get(16), 0u);               // area A untouched

    std::vector<CCommSpace::Record> got;
    // DrainAreaB returns the number of records taken, copies them out in write order and resets
    // the area's used bytes and count to zero.
    EXPECT_EQ(wd.DrainAreaB(got), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header[0], 1);
    EXPECT_EQ(got[0].header[43], 9);
    EXPECT_EQ(got[0].data, one);
    EXPECT_EQ(got[1].header[0], 2);
    EXPECT_TRUE(got[1].data.empty());
    EXPECT_EQ(raw.Get(28), 0u);
    EXPECT_EQ(raw.Get(32), 0u);
}

TEST_F(CommSpace, RecordThatDoesNotFitEmptiesTheArea) {
    CCommSpace wd(key_);
    ASSERT_EQ(wd.OpenAsWatchdog(), 0);
    RawBlock raw(key_);
    ASSERT_TRUE(raw.Mapped());
    const std::array<uint8_t, 44> head{};
    // position + length + 52 == area size still fits; one byte more does not.
    const std::vector<uint8_t> big(65536 - 52);
    ASSERT_EQ(wd.WriteRecord(CCommSpace::Area::kA, head, big), 0);
    // The 65484-byte record uses 44+4+65484 = 65532 bytes; an empty record then needs 48 more and
    // overflows.
    EXPECT_EQ(raw.Get(16), 65536u - 4);
    // On overflow the area's used bytes and record count are reset, discarding the records already
    // in it.
    EXPECT_EQ(wd.WriteRecord(CCommSpace::Area::kA, head, {}), CCommSpace::kAreaOverflow);
    EXPECT_EQ(raw.Get(16), 0u);
    EXPECT_EQ(raw.Get(20), 0u);
    // With the area now empty, 0 + 65485 + 52 = 65537 exceeds 65536, so even a lone record one
    // byte larger is refused.
    EXPECT_EQ(wd.WriteRecord(CCommSpace::Area::kA, head, std::vector<uint8_t>(65536 - 51)),
              CCommSpace::kAreaOverflow);
}

TEST_F(CommSpace, DamagedAreaBIsDrainedWithoutReadingPastIt) {
    CCommSpace wd(key_);
    ASSERT_EQ(wd.OpenAsWatchdog(), 0);
    RawBlock raw(key_);
    ASSERT_TRUE(raw.Mapped());
    const size_t b = 36 + 65536;
    struct Case {
        uint32_t used, records, first_len;
    };
    const Case cases[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},  // used beyond the area, negative length
        {100, 5, 1000},                        // length beyond the used bytes
        {30, 1, 0},                            // used shorter than a record header
    };
    for (const Case& c : cases) {
        raw.Put(28, c.used);
        raw.Put(32, c.records);
        raw.Put(b + 44, c.first_len);
        std::vector<CCommSpace::Record> got;
        // Each damaged state drains to no records and a reset area instead of reading outside area
        // B.
        EXPECT_EQ(wd.DrainAreaB(got), 0);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(raw.Get(28), 0u);
        EXPECT_EQ(raw.Get(32), 0u);
    }
}

}  // namespace
}  // namespace kestrel
