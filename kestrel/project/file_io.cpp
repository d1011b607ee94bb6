/*
 * Reads a file whole and replaces a file atomically with plain POSIX calls, each descriptor held
 * by a small owner that closes it on every return. ReadWholeFile checks that the file is regular
 * and then reads to end of file. WriteFileAtomic writes a temporary beside the target, syncs and
 * closes it, then renames it over the target.
 */
#include "kestrel/project/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

namespace {

// Closes the descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over and leaves -1 behind, so the destructor no longer closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Loops because write may take only part of the bytes; an interrupted call is retried, and any
// other error gives false.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // The size only sizes the buffer; the loop reads until read returns 0, so the result is what
    // was actually there.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return -1;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

int WriteFileAtomic(const std::string& path, std::string_view bytes) {
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    // mkostemp replaces the six X in place with a unique name, hence the writable copy with its
    // terminating zero.
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return -1;
    // mkostemp creates the file readable by its owner only, so fchmod sets 0644 before the data is
    // synced.
    const bool written = WriteAll(fd.get(), bytes) && ::fchmod(fd.get(), 0644) == 0 &&
                         ::fsync(fd.get()) == 0;
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed || ::rename(name.data(), path.c_str()) != 0) {
        ::unlink(name.data());
        return -1;
    }
    return 0;
}

}  // namespace kestrel
