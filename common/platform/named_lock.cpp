#include "common/platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/platform/paths.h"

namespace kestrel::platform {

std::string LockFilePath(std::string_view key, std::string_view suffix) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    path += '/';
    path += FitName(key, NAME_MAX - suffix.size());
    path += suffix;
    return path;
}

int CNamedLock::Open() {
    if (fd_.Valid()) return 0;
    fd_.Reset(::open(LockFilePath(key_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    error_ = fd_.Valid() ? 0 : errno;
    return fd_.Valid() ? 0 : -1;
}

bool CNamedLock::TryLock() {
    if (!fd_.Valid() || !thread_mutex_.try_lock()) return false;
    if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        thread_mutex_.unlock();
        return false;
    }
    return true;
}

int CNamedLock::Lock() {
    if (!fd_.Valid()) return -1;
    thread_mutex_.lock();
    int rc;
    do {
        rc = ::flock(fd_.Get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        thread_mutex_.unlock();
        return -1;
    }
    return 0;
}

void CNamedLock::Unlock() {
    if (!fd_.Valid()) return;
    ::flock(fd_.Get(), LOCK_UN);
    thread_mutex_.unlock();
}

}  // namespace kestrel::platform
