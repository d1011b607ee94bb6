#include "common/platform/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "common/platform/named_lock.h"
#include "common/platform/paths.h"
#include "common/platform/runtime_dir.h"

namespace kestrel::platform {
namespace {

constexpr std::string_view kBlockSuffix = ".shm";

int FlockRetry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

std::string SharedBlockPath(std::string_view name) {
    return RuntimeDirPath() + "/" + FitName(name, NAME_MAX - kBlockSuffix.size()) +
           std::string(kBlockSuffix);
}

int CSharedMemory::Open(std::string_view name, size_t size) {
    Close();
    if (name.empty() || name.find('/') != std::string_view::npos || size == 0) return -1;
    if (PrepareRuntimeDir() != 0) return -1;
    // Registering as a user first means a closing last user cannot remove the name between our
    // open and our registration.
    UniqueFd users(OpenPrivateFile(LockFilePath(name, ".users")));
    if (!users.Valid() || FlockRetry(users.Get(), LOCK_SH) != 0) return -1;
    const std::string path = SharedBlockPath(name);
    UniqueFd fd(OpenPrivateFile(path));
    if (!fd.Valid()) return -1;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return -1;
    // Only a new (or shorter) block is sized; shrinking would fault the other users' views.
    if (static_cast<size_t>(st.st_size) < size &&
        ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
        return -1;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (p == MAP_FAILED) return -2;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    name_ = path;
    users_ = std::move(users);
    return 0;
}

void CSharedMemory::Close() {
    if (data_ == nullptr) return;
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    // Converting the shared lock to exclusive succeeds only when no other user holds one.
    if (::flock(users_.Get(), LOCK_EX | LOCK_NB) == 0) ::unlink(name_.c_str());
    users_.Reset();
    name_.clear();
}

}  // namespace kestrel::platform
