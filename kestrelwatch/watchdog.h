#pragma once
// CWatchdog: keeps the gateway of one home running. Once per second it reads the gateway's
// heartbeat from the shared block; a heartbeat that has not moved for more than 60 checks makes
// it start the gateway again (and again every further 61 checks while the gateway stays down).
// A worker drains the block's area B every 100 ms. It quits when the gateway says so at a chosen
// exit (0x437 with 0xFEFE) or on the exit command. The checks are counted, not timed, so the
// program's loop supplies the seconds and tests step them by hand.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/comm_space.h"

namespace kestrel::watch {

constexpr int kCheckPeriodMs = 1000;
constexpr int kStaleChecksAllowed = 60;  // the 61st unchanged check starts the gateway
constexpr int kDrainPeriodMs = 100;

// Messages the watchdog's window takes besides 0x437.
constexpr uint32_t kMsgClose = 0x0010;    // close request: the window hides
constexpr uint32_t kMsgCommand = 0x0111;  // wparam: command id
constexpr uint64_t kCmdShow = 32772;
constexpr uint64_t kCmdExit = 32770;

// How the gateway is started again: its program file with its arguments (home and mode).
struct GatewayCommand {
    std::string program;
    std::vector<std::string> args;
};

class CWatchdog {
  public:
    CWatchdog(std::string directory_key, GatewayCommand gateway);
    ~CWatchdog() { Quit(); }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // Opens the block (a failure is ignored: the heartbeat then reads 0), leaves `own_window`
    // (our pid) in it and starts the worker.
    void Start(uint32_t own_window);
    // Timer 1. True when it started the gateway.
    bool CheckHeartbeat();
    // A message to the window. True when the quit sequence ran (the program ends).
    bool OnMessage(uint32_t msg, uint64_t wparam);
    // Stops the worker and closes the block. Idempotent.
    void Quit();

    bool Visible() const { return visible_; }
    int StaleCount() const { return stale_count_; }
    size_t ReceivedRecords() const;

  private:
    void OpenBlock();
    void WorkerMain();

    // The block is opened again by the timer while the worker drains it: both hold block_mu_.
    std::mutex block_mu_;
    CCommSpace block_;
    GatewayCommand gateway_;
    uint32_t own_window_ = 0;
    uint32_t last_heartbeat_ = 0;
    int stale_count_ = 0;
    bool visible_ = false;
    bool quit_ = false;

    std::thread worker_;
    std::mutex worker_mu_;
    std::condition_variable worker_cv_;
    bool worker_stop_ = false;
    mutable std::mutex records_mu_;
    std::vector<CCommSpace::Record> records_;  // kept until exit
};

}  // namespace kestrel::watch
