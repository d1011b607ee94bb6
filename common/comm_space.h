#pragma once
// CCommSpace: the heartbeat block shared by the gateway and its watchdog. One named block per
// program directory ("<directory key>_COMMSPACE"), guarded by the lock "MTX_<directory
// key>_COMMSPACE".
//
// Layout (little-endian 32-bit fields):
//   0 heartbeat  4 watchdog window  8 gateway window  12 reserved
//   16 area A used  20 area A records  24 reserved  28 area B used  32 area B records
//   36 area A (65536 bytes), 65572 area B (65536 bytes); 131108 bytes in all.
// A record in an area: 44-byte record header, int32 data length, the data.
// "Window handles" are the programs' pids.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/named_lock.h"
#include "common/platform/shared_memory.h"

namespace kestrel {

class CCommSpace {
  public:
    static constexpr size_t kHeaderSize = 36;
    static constexpr size_t kAreaSize = 65536;
    static constexpr size_t kBlockSize = kHeaderSize + 2 * kAreaSize;  // 131108
    static constexpr size_t kRecordHeaderSize = 44;

    static constexpr size_t kHeartbeatOffset = 0;
    static constexpr size_t kWatchdogWindowOffset = 4;
    static constexpr size_t kGatewayWindowOffset = 8;
    static constexpr size_t kAreaAUsedOffset = 16;
    static constexpr size_t kAreaARecordsOffset = 20;
    static constexpr size_t kAreaBUsedOffset = 28;
    static constexpr size_t kAreaBRecordsOffset = 32;
    static constexpr size_t kAreaAOffset = kHeaderSize;
    static constexpr size_t kAreaBOffset = kHeaderSize + kAreaSize;

    // Posted by the gateway to the watchdog's window at a chosen exit: the watchdog then quits
    // instead of starting the gateway again.
    static constexpr uint32_t kWatchdogQuitMessage = 0x437;
    static constexpr uint64_t kWatchdogQuitWParam = 0xFEFE;

    enum class Area { kA, kB };

    // Results besides 0 and the -1 "not open" of every operation.
    static constexpr int kAreaOverflow = -2;
    static constexpr int kLockBusy = -3;  // the lock stayed taken for the whole wait allowed

    struct Header {
        uint32_t heartbeat = 0;
        uint32_t watchdog_window = 0;
        uint32_t gateway_window = 0;
    };

    struct Record {
        std::array<uint8_t, kRecordHeaderSize> header{};
        std::vector<uint8_t> data;
    };

    explicit CCommSpace(std::string directory_key);
    ~CCommSpace() { Close(); }
    CCommSpace(const CCommSpace&) = delete;
    CCommSpace& operator=(const CCommSpace&) = delete;

    static std::string BlockName(std::string_view directory_key);  // "<KEY>_COMMSPACE"
    static std::string LockName(std::string_view directory_key);   // "MTX_<KEY>_COMMSPACE"

    // Gateway side. 0 success; -1 the lock or the block cannot be created; -2 it cannot be mapped.
    // Nothing in the block is initialised (a new block is all zero).
    int Open();
    // Watchdog side: same results; also clears the area counters (used and records of A and B)
    // under the lock and keeps the heartbeat and the gateway window.
    int OpenAsWatchdog();
    void Close();
    bool IsOpen() const { return shm_.IsOpen(); }

    // How long the operations below wait for the lock: -1 (the default) without limit; a
    // program's main thread sets a bound, and an operation then gives up with kLockBusy.
    void SetLockWait(int wait_ms) { lock_wait_ms_ = wait_ms; }

    // Every operation below takes the lock and returns -1 when not open. Beat only tries: it
    // never waits, and returns kLockBusy when the lock is taken.
    int Beat();
    int SetGatewayWindow(uint32_t handle);
    int SetWatchdogWindow(uint32_t handle);
    int ReadHeader(Header& header);
    int ReadHeartbeat(uint32_t& heartbeat);

    // Appends one record to an area. A record that would not fit (position + data length + 52
    // beyond the area) empties the area instead and returns kAreaOverflow.
    int WriteRecord(Area area, const std::array<uint8_t, kRecordHeaderSize>& header,
                    std::span<const uint8_t> data);
    // Takes every record of area B (appended to `out`) and empties the area; returns how many.
    int DrainAreaB(std::vector<Record>& out);

  private:
    template <typename F>
    int Locked(F&& op);
    template <typename F>
    int Locked(F&& op, int wait_ms);
    int OpenBlock(bool lock_first);

    std::string key_;
    int lock_wait_ms_ = -1;
    platform::CNamedLock lock_;
    platform::CSharedMemory shm_;
};

}  // namespace kestrel
