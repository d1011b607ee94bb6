#pragma once
// Names, codes and time rules shared by the update client's thread and its window.
#include <cstdint>

#ifndef KESTREL_UPDATE_VERSION
#define KESTREL_UPDATE_VERSION 20
#endif

namespace kestrel {

// The source of the link window's log lines.
inline constexpr const char* kATSource = "联机消息";

// This gateway's own version; a server announcing another (above 0) is downloaded once per run.
// A site that distributes its own builds raises it per release (CMake KESTREL_UPDATE_VERSION).
constexpr int32_t kATOwnVersion = KESTREL_UPDATE_VERSION;

// wparam of message 1244 from the thread to its window.
constexpr uint64_t kATConnected = 3;
constexpr uint64_t kATConnectFailed = 4;
constexpr uint64_t kATClosed = 5;
constexpr uint64_t kATMessagesWaiting = 9;

}  // namespace kestrel
