#include "kestrelwatch/watchdog.h"

#include <chrono>
#include <utility>

#include "common/platform/process.h"

namespace kestrel::watch {

CWatchdog::CWatchdog(std::string directory_key, GatewayCommand gateway)
    : block_(std::move(directory_key)), gateway_(std::move(gateway)) {}

void CWatchdog::OpenBlock() {
    std::lock_guard lock(block_mu_);
    if (!block_.IsOpen() && block_.OpenAsWatchdog() == 0) block_.SetWatchdogWindow(own_window_);
}

void CWatchdog::Start(uint32_t own_window) {
    own_window_ = own_window;
    OpenBlock();
    worker_ = std::thread([this] { WorkerMain(); });
}

bool CWatchdog::CheckHeartbeat() {
    if (quit_) return false;
    // A block that could not be opened at start is tried again, so a gateway that comes up
    // later is watched from then on.
    OpenBlock();
    uint32_t heartbeat = 0;
    {
        std::lock_guard lock(block_mu_);
        if (block_.ReadHeartbeat(heartbeat) != 0) heartbeat = 0;
    }
    if (heartbeat != last_heartbeat_) {
        last_heartbeat_ = heartbeat;
        stale_count_ = 0;
        return false;
    }
    if (++stale_count_ <= kStaleChecksAllowed) return false;
    stale_count_ = 0;
    // Not checked: a failed start is tried again 61 checks later.
    platform::SpawnDetached(gateway_.program, gateway_.args);
    return true;
}

bool CWatchdog::OnMessage(uint32_t msg, uint64_t wparam) {
    if ((msg == CCommSpace::kWatchdogQuitMessage && wparam == CCommSpace::kWatchdogQuitWParam) ||
        (msg == kMsgCommand && wparam == kCmdExit)) {
        Quit();
        return true;
    }
    if (msg == kMsgCommand && wparam == kCmdShow) visible_ = true;
    if (msg == kMsgClose) visible_ = false;  // closing hides; the watchdog keeps watching
    return false;
}

void CWatchdog::Quit() {
    quit_ = true;
    {
        std::lock_guard lock(worker_mu_);
        worker_stop_ = true;
    }
    worker_cv_.notify_all();
    // A drain holds the block's lock only for a few copies, so the worker ends within one pass.
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(block_mu_);
    block_.Close();
}

size_t CWatchdog::ReceivedRecords() const {
    std::lock_guard lock(records_mu_);
    return records_.size();
}

void CWatchdog::WorkerMain() {
    std::unique_lock lock(worker_mu_);
    while (!worker_stop_) {
        lock.unlock();
        std::vector<CCommSpace::Record> drained;
        int count = 0;
        {
            std::lock_guard block(block_mu_);
            count = block_.DrainAreaB(drained);
        }
        if (count > 0) {
            std::lock_guard records(records_mu_);
            for (auto& r : drained) records_.push_back(std::move(r));
        }
        lock.lock();
        worker_cv_.wait_for(lock, std::chrono::milliseconds(kDrainPeriodMs),
                            [this] { return worker_stop_; });
    }
}

}  // namespace kestrel::watch
