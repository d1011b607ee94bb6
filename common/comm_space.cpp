/*
 * Maps the named shared block and runs every read or write of it inside a named lock, through
 * Locked. Locked either waits without limit or tries for a bounded time. Fields are little-endian
 * 32-bit values at fixed offsets. Each area is an append-only run of records tracked by its used
 * and records counters. Until Open or OpenAsWatchdog succeeds, every other operation returns -1
 * without touching anything.
 */
#include "common/comm_space.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/byte_order.h"

namespace kestrel {
namespace {

uint32_t Get32(const uint8_t* block, size_t offset) {
    return LoadLE<uint32_t>(block + offset);
}
void Put32(uint8_t* block, size_t offset, uint32_t v) {
    StoreLE(block + offset, v);
}

struct AreaFields {
    size_t start, used, records;
};

// Any value other than kA selects area B's offsets.
AreaFields FieldsOf(CCommSpace::Area area) {
    if (area == CCommSpace::Area::kA) {
        return {CCommSpace::kAreaAOffset, CCommSpace::kAreaAUsedOffset,
                CCommSpace::kAreaARecordsOffset};
    }
    return {CCommSpace::kAreaBOffset, CCommSpace::kAreaBUsedOffset,
            CCommSpace::kAreaBRecordsOffset};
}

void EmptyArea(uint8_t* block, const AreaFields& f) {
    Put32(block, f.used, 0);
    Put32(block, f.records, 0);
}

}  // namespace

CCommSpace::CCommSpace(std::string directory_key)
    : key_(std::move(directory_key)), lock_(LockName(key_)) {}

std::string CCommSpace::BlockName(std::string_view directory_key) {
    return std::string(directory_key) + "_COMMSPACE";
}

std::string CCommSpace::LockName(std::string_view directory_key) {
    return "MTX_" + std::string(directory_key) + "_COMMSPACE";
}

// The gateway makes its lock first, the watchdog its block first; the results are the same.
int CCommSpace::OpenBlock(bool lock_first) {
    // Closing first lets a repeated open start from nothing. If the block opens but the lock does
    // not, both are closed and -1 is returned; a failed block open returns the block's own code.
    Close();
    if (lock_first && lock_.Open() != 0) return -1;
    const int rc = shm_.Open(BlockName(key_), kBlockSize);
    if (rc == 0 && (lock_first || lock_.Open() == 0)) return 0;
    Close();
    return rc != 0 ? rc : -1;
}

int CCommSpace::Open() {
    return OpenBlock(true);
}

int CCommSpace::OpenAsWatchdog() {
    const int rc = OpenBlock(false);
    if (rc != 0) return rc;
    Locked([](uint8_t* block) {
        EmptyArea(block, FieldsOf(Area::kA));
        EmptyArea(block, FieldsOf(Area::kB));
        return 0;
    });
    return 0;
}

void CCommSpace::Close() {
    shm_.Close();
    lock_.Close();
}

template <typename F>
int CCommSpace::Locked(F&& op, int wait_ms) {
    if (!shm_.IsOpen()) return -1;
    // A negative wait blocks on the lock through a guard that releases it on return. Otherwise the
    // lock is tried for wait_ms, and if it is not taken the call returns kLockBusy without running
    // op.
    if (wait_ms < 0) {
        platform::CNamedLockGuard guard(lock_);
        if (!guard.Held()) return -1;
        return op(shm_.Data());
    }
    if (!lock_.TryLockFor(wait_ms)) return kLockBusy;
    const int rc = op(shm_.Data());
    lock_.Unlock();
    return rc;
}

template <typename F>
int CCommSpace::Locked(F&& op) {
    return Locked(std::forward<F>(op), lock_wait_ms_);
}

int CCommSpace::Beat() {
    // Unsigned arithmetic: 0x7FFFFFFF moves on to 0x80000000 and 0xFFFFFFFF to 0. Never waits:
    // a beat skipped while the watchdog holds the lock is made up by the next.
    return Locked(
        [](uint8_t* block) {
            Put32(block, kHeartbeatOffset, Get32(block, kHeartbeatOffset) + 1);
            return 0;
        },
        0);
}

int CCommSpace::SetGatewayWindow(uint32_t handle) {
    return Locked([handle](uint8_t* block) {
        Put32(block, kGatewayWindowOffset, handle);
        return 0;
    });
}

int CCommSpace::SetWatchdogWindow(uint32_t handle) {
    return Locked([handle](uint8_t* block) {
        Put32(block, kWatchdogWindowOffset, handle);
        return 0;
    });
}

int CCommSpace::ReadHeader(Header& header) {
    return Locked([&header](uint8_t* block) {
        header.heartbeat = Get32(block, kHeartbeatOffset);
        header.watchdog_window = Get32(block, kWatchdogWindowOffset);
        header.gateway_window = Get32(block, kGatewayWindowOffset);
        return 0;
    });
}

int CCommSpace::ReadHeartbeat(uint32_t& heartbeat) {
    return Locked([&heartbeat](uint8_t* block) {
        heartbeat = Get32(block, kHeartbeatOffset);
        return 0;
    });
}

int CCommSpace::WriteRecord(Area area, const std::array<uint8_t, kRecordHeaderSize>& header,
                            std::span<const uint8_t> data) {
    return Locked([&](uint8_t* block) {
        const AreaFields f = FieldsOf(area);
        const size_t pos = Get32(block, f.used);
        // The used counter comes from shared memory and may hold anything, so it and the data size
        // are each bounded first, which keeps the sum from overflowing. With pos 65000 and 500
        // data bytes, 65000+500+52 = 65552 exceeds 65536, and the area is emptied.
        if (pos > kAreaSize || data.size() > kAreaSize || pos + data.size() + 52 > kAreaSize) {
            EmptyArea(block, f);
            return kAreaOverflow;
        }
        uint8_t* at = block + f.start + pos;
        std::memcpy(at, header.data(), header.size());
        StoreLE(at + kRecordHeaderSize, static_cast<uint32_t>(data.size()));
        if (!data.empty()) std::memcpy(at + kRecordHeaderSize + 4, data.data(), data.size());
        // The new used size covers the 44-byte header, the 4-byte length and the data; records
        // grows by one.
        Put32(block, f.used, static_cast<uint32_t>(pos + kRecordHeaderSize + 4 + data.size()));
        Put32(block, f.records, Get32(block, f.records) + 1);
        return 0;
    });
}

// The other program may have written anything: every record is checked against the used size
// and the area before it is copied, and a damaged tail is dropped with the rest.
int CCommSpace::DrainAreaB(std::vector<Record>& out) {
    return Locked([&out](uint8_t* block) {
        const AreaFields f = FieldsOf(Area::kB);
        // Clamping used to the area size keeps every read below inside area B.
        const size_t used = std::min<size_t>(Get32(block, f.used), kAreaSize);
        const uint32_t records = Get32(block, f.records);
        const uint8_t* area = block + f.start;
        int count = 0;
        size_t pos = 0;
        for (uint32_t i = 0; i < records && pos + kRecordHeaderSize + 4 <= used; ++i) {
            const int32_t len =
                static_cast<int32_t>(LoadLE<uint32_t>(area + pos + kRecordHeaderSize));
            const size_t body = pos + kRecordHeaderSize + 4;
            // A negative length, or one that runs past used, ends the walk; the records taken
            // before it are kept.
            if (len < 0 || static_cast<size_t>(len) > used - body) break;
            Record r;
            std::memcpy(r.header.data(), area + pos, kRecordHeaderSize);
            r.data.assign(area + body, area + body + len);
            out.push_back(std::move(r));
            ++count;
            pos = body + static_cast<size_t>(len);
        }
        // The area is emptied even when the walk stopped before reaching the record count.
        EmptyArea(block, f);
        return count;
    });
}

}  // namespace kestrel
