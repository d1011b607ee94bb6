#pragma once
// The names the gateway, its start-up hand-off and the updater kestrelup agree on. The updater
// sees only common/, so they live here once; docs/online_update.md tells the whole story.
#include <cstdint>

namespace kestrel {

// <home>/update receives the downloaded file set.
inline constexpr const char* kUpdateFolder = "update";
// In <home>/update: the updater as downloaded, and the copy the gateway starts (so a new
// download can replace the first while the copy runs).
inline constexpr const char* kUpdaterFile = "kestrelup";
inline constexpr const char* kUpdaterBackupFile = "kestrelup_bak";
// In <home>/update: the new gateway program; beside the installed program: the previous one,
// kept so that a failed start can roll back to it.
inline constexpr const char* kGatewayFile = "kestrel";
inline constexpr const char* kGatewayBackupFile = "kestrel_bak";

// Options the hand-off passes to the updater: the gateway's home, its installed program file and
// "--headless" when the gateway ran without a display (the new one starts the same way).
inline constexpr const char* kOptHome = "--home";
inline constexpr const char* kOptProgram = "--program";
inline constexpr const char* kOptHeadless = "--headless";

// Program messages to the gateway, posted to its window property name (that of the gateway's
// own paths for <home>/kestrel).
inline constexpr uint32_t kMsgWaitForExit = 0x464;  // 1124, wparam 1: the updater waits
inline constexpr uint64_t kWaitingUpdater = 1;
inline constexpr uint32_t kMsgCommand = 0x0111;  // wparam: command id
inline constexpr uint64_t kCmdExit = 33006;      // the tray menu's exit command

}  // namespace kestrel
