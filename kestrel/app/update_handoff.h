#pragma once
// Hand-over to the updater at start-up: a downloaded updater waits in <home>/update.
#include <functional>
#include <string>

namespace kestrel {

// If <home>/update/kestrelup exists: copies it (and its signature) to kestrelup_bak, deletes the
// original, and reads the backup once. When those bytes carry the maker's signature (checked
// against the key beside `program`, the gateway's own program file) and a release number above
// this gateway's own, they are started detached from a sealed in-memory copy, with the home,
// the program file and the mode (common/update_names.h). `before_start` runs between the check
// and the start (tests change the file there). Returns 0 when the updater was started (the
// gateway must end), negative otherwise (the gateway starts normally).
int RunUpdateHandOff(const std::string& home, const std::string& program, bool headless,
                     const std::function<void()>& before_start = {});

}  // namespace kestrel
