#pragma once
// A lock shared by every process of the user that names the same key: flock on a file in the
// user's private runtime directory (see runtime_dir.h). The kernel drops it when the holder ends,
// so a crashed program never leaves it held.
#include <mutex>
#include <string>
#include <string_view>

#include "common/platform/unique_fd.h"

namespace kestrel::platform {

// Path of the lock file for `key` ("<dir>/<key>.lock"); `suffix` lets one key name more files.
std::string LockFilePath(std::string_view key, std::string_view suffix = ".lock");

class CNamedLock {
  public:
    explicit CNamedLock(std::string key) : key_(std::move(key)) {}
    CNamedLock(const CNamedLock&) = delete;
    CNamedLock& operator=(const CNamedLock&) = delete;

    // Creates or opens the lock file: 0, or -1 when it cannot (errno of the failure in Error();
    // EPERM: the directory or the file is not the user's own, see RuntimeProblem).
    int Open();
    int Error() const { return error_; }
    // Where the lock file is, for messages.
    std::string Path() const { return LockFilePath(key_); }
    // Closes the lock file; must not be held.
    void Close() { fd_.Reset(); }
    bool IsOpen() const { return fd_.Valid(); }
    const std::string& Key() const { return key_; }

    // Non-blocking: true when this object now holds the lock (the single-instance check).
    bool TryLock();
    // Tries every few milliseconds for up to `wait_ms`: true when held.
    bool TryLockFor(int wait_ms);
    // Blocking: 0 when held, -1 when not open or the wait failed. Never on the main thread of the
    // gateway: another process of the user may hold the lock for as long as it likes.
    int Lock();
    // Only after a successful Lock or TryLock, on the same thread.
    void Unlock();

  private:
    static constexpr int kRetryMs = 2;

    std::string key_;
    UniqueFd fd_;
    int error_ = 0;
    // flock belongs to the open file, so two threads of this process would both "hold" it;
    // the mutex makes them take turns as other processes do.
    std::mutex thread_mutex_;
};

// Holds a CNamedLock for one scope (blocking wait).
class CNamedLockGuard {
  public:
    explicit CNamedLockGuard(CNamedLock& lock) : lock_(lock), held_(lock.Lock() == 0) {}
    ~CNamedLockGuard() {
        if (held_) lock_.Unlock();
    }
    CNamedLockGuard(const CNamedLockGuard&) = delete;
    CNamedLockGuard& operator=(const CNamedLockGuard&) = delete;
    bool Held() const { return held_; }

  private:
    CNamedLock& lock_;
    bool held_;
};

}  // namespace kestrel::platform
