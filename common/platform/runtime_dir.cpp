/*
 * Picks the user's runtime directory from the environment, makes the /tmp fallback when it is
 * missing, and checks that the directory and each file opened there belong to the effective user
 * with no group or other access. PrepareRuntimeDir checks the directory itself and OpenPrivateFile
 * checks each file, both with the same ownership test; RuntimeProblem turns the errno values they
 * give into a message.
 */
#include "common/platform/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/unique_fd.h"

namespace kestrel::platform {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Group and other permission bits: any of them set makes an object count as shared, so mode 0750
// fails and 0700 passes.
constexpr mode_t kOthersBits = 0077;

// A directory or file of ours that nobody else may use.
bool OwnedAndPrivate(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & kOthersBits) == 0;
}

}  // namespace

std::string RuntimeDirPath() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    // With effective uid 1000 this gives /tmp/kestrel-1000.
    return "/tmp/kestrel-" + std::to_string(::geteuid());
}

int PrepareRuntimeDir() {
    const std::string dir = RuntimeDirPath();
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // The session's directory is made by the system; only our own fallback is made here.
    if ((xdg == nullptr || *xdg == '\0') && ::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST)
        return errno;
    struct stat st {};
    // lstat, not stat: a symbolic link in the directory's place is seen as a link and fails the
    // directory check with ENOTDIR.
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return OwnedAndPrivate(st) ? 0 : EPERM;
}

int OpenPrivateFile(const std::string& path) {
    // O_NOFOLLOW makes open fail when the last component is a link, and the fstat below checks the
    // object actually opened, not the name.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.Valid()) return -1;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || !OwnedAndPrivate(st)) {
        errno = EPERM;
        return -1;
    }
    return fd.Release();
}

std::string RuntimeProblem(int error) {
    if (error == EPERM)
        return "it belongs to another user or others may use it (" + RuntimeDirPath() +
               " must be the user's own, mode 0700)";
    return std::strerror(error);
}

}  // namespace kestrel::platform
