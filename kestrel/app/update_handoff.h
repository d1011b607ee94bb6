#pragma once
// Hand-over to the updater at start-up: a downloaded updater waits in <home>/update.
#include <string>

namespace kestrel {

// If <home>/update/kestrelup exists: copies it (and its signature) to kestrelup_bak, deletes the
// original, and when the backup's signature verifies against the maker's key beside `program`
// (the gateway's own program file) starts it detached with the home, the program file and the
// mode (common/update_names.h). Returns 0 when the updater was started (the gateway must end),
// negative otherwise (the gateway starts normally).
int RunUpdateHandOff(const std::string& home, const std::string& program, bool headless);

}  // namespace kestrel
