#pragma once
// Program-defined message numbers and codes exchanged with the main thread and other programs.
#include <cstdint>

#include "common/update_names.h"  // kMsgCommand, kCmdExit, kMsgWaitForExit: shared with kestrelup

namespace kestrel {

class IMainLoop;

constexpr uint32_t kMsgUpdate = 0x437;  // wparam 2: update downloaded; 0xFEFE: watchdog quit
constexpr uint64_t kUpdateDownloaded = 2;
constexpr uint64_t kWatchdogQuit = 0xFEFE;
constexpr uint32_t kMsgOpc = 0x478;  // codes below
constexpr uint64_t kOpcDataChange = 2;
constexpr uint64_t kOpcReadComplete = 3;
constexpr uint64_t kOpcQueueWrite = 5;  // to a link thread
constexpr uint64_t kOpcWriteResults = 6;
constexpr uint64_t kOpcEvents = 7;
constexpr uint32_t kMsgLog = 0x52C;  // records wait in the general log queue
constexpr uint32_t kMsgTray = 0x601;
constexpr uint32_t kMsgActivate = 0x0006;  // a second start asks the first to come to the front
constexpr uint32_t kMsgATLink = 0x4DC;     // 1244: the update client thread to its window

// The main thread's loop, for components that post to it from other threads.
void SetMainLoop(IMainLoop* loop);
// The main thread's loop, for main-thread components that watch sockets (null when none runs).
IMainLoop* MainLoop();
// Returns false when no main loop is running (the message is dropped).
bool PostMainMessage(uint32_t msg, uint64_t wparam, uint64_t lparam);

}  // namespace kestrel
