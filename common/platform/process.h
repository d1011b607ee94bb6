#pragma once
// Starting another program detached from ours, and asking whether a program runs.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrel::platform {

// Starts `path` with `args` (argv[0] is `path`) in a new session with no terminal and stdin,
// stdout and stderr on /dev/null, an empty signal mask and every signal at its default action.
// The child is reaped in the background when it ends, so it never
// lingers as a zombie. 0 success (pid in *pid when given), -1 failure.
int SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                  pid_t* pid = nullptr);

// Like SpawnDetached, for the program whose file content is `image` (argv[0] is `name`): it runs
// from a sealed in-memory copy, so what runs is exactly these bytes, whatever becomes of the
// file they were read from.
int SpawnDetachedImage(const std::string& name, std::string_view image,
                       const std::vector<std::string>& args, pid_t* pid = nullptr);

// Whether process `pid` exists and has not ended (a zombie has ended).
bool IsProcessAlive(pid_t pid);

// Whether a live process runs a program called `name`, compared case-insensitively with the
// file name of its executable; a trailing ".exe" on either side is ignored ("Kestrel.exe" finds
// "kestrel").
bool IsProcessRunning(std::string_view name);

}  // namespace kestrel::platform
