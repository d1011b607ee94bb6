/*
 * Serialises threads and processes on a key: Open creates the key's file in the runtime directory,
 * and each lock call takes the object's mutex, then an exclusive flock on that file. Until Open
 * succeeds every lock call fails.
 */
#include "common/platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "common/platform/paths.h"
#include "common/platform/runtime_dir.h"

namespace kestrel::platform {

std::string LockFilePath(std::string_view key, std::string_view suffix) {
    std::string path = RuntimeDirPath();
    path += '/';
    // The key is cut so that key plus suffix stays within NAME_MAX.
    path += FitName(key, NAME_MAX - suffix.size());
    path += suffix;
    return path;
}

int CNamedLock::Open() {
    if (fd_.Valid()) return 0;
    error_ = PrepareRuntimeDir();
    if (error_ != 0) return -1;
    fd_.Reset(OpenPrivateFile(LockFilePath(key_)));
    error_ = fd_.Valid() ? 0 : errno;
    return fd_.Valid() ? 0 : -1;
}

bool CNamedLock::TryLock() {
    // The mutex comes first, so a second thread fails before touching flock; it is let go again
    // when flock refuses.
    if (!fd_.Valid() || !thread_mutex_.try_lock()) return false;
    if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        thread_mutex_.unlock();
        return false;
    }
    return true;
}

bool CNamedLock::TryLockFor(int wait_ms) {
    // A wait_ms of 0 or less still makes one attempt.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (TryLock()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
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
