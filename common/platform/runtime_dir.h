#pragma once
// The private directory of a user's runtime objects (locks, the heartbeat block, message
// sockets): $XDG_RUNTIME_DIR when set, else /tmp/kestrel-<uid>, made by the first program that
// needs it. Either must be a directory (not a link) owned by the user with no access for anyone
// else: names there cannot be taken first, nor objects planted, by another user.
#include <string>

namespace kestrel::platform {

// The directory chosen from the environment, unchecked (for messages).
std::string RuntimeDirPath();
// Makes the fallback directory when missing and checks the one chosen: 0, or an errno (EPERM
// when it belongs to another user or others may use it).
int PrepareRuntimeDir();
// Opens `path` read/write, creating it (0600) when missing, without following a link; refuses
// anything but a regular file of the user (EPERM). The descriptor, or -1 with errno set.
int OpenPrivateFile(const std::string& path);
// A line's worth for stderr: why a runtime object could not be had.
std::string RuntimeProblem(int error);

}  // namespace kestrel::platform
