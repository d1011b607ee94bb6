#pragma once
// Hand-over to the updater at start-up: a downloaded updater waits in <home>/update.
#include <string>

#include "common/signature.h"

namespace kestrel {

// File names in <home>/update; the public key and the signature names are those of
// common/signature.h.
inline constexpr const char* kUpdaterFile = "kestrelup";
inline constexpr const char* kUpdaterBackupFile = "kestrelup_bak";

// If <home>/update/kestrelup exists: copies it (and its signature) to kestrelup_bak, deletes the
// original, and when the backup's signature verifies starts it detached. Returns 0 when the
// updater was started (the gateway must end), negative otherwise (the gateway starts normally).
int RunUpdateHandOff(const std::string& home);

}  // namespace kestrel
