#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/platform/unique_fd.h"

namespace kestrel {

namespace {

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

int ReadWholeFile(const std::string& path, std::string& out, ReadFailure* why, size_t max_bytes) {
    out.clear();
    ReadFailure ignored;
    ReadFailure& failure = why != nullptr ? *why : ignored;
    failure = ReadFailure::kNone;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) {
        failure = errno == ENOENT || errno == ENOTDIR ? ReadFailure::kMissing
                  : errno == EACCES || errno == EPERM ? ReadFailure::kDenied
                  : errno == ENXIO                    ? ReadFailure::kNotRegular
                                                      : ReadFailure::kIoError;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        failure = ReadFailure::kIoError;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = S_ISDIR(st.st_mode) ? ReadFailure::kDirectory : ReadFailure::kNotRegular;
        return -1;
    }
    if (static_cast<uintmax_t>(st.st_size) > max_bytes) {
        failure = ReadFailure::kTooLarge;
        return -1;
    }
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            failure = ReadFailure::kIoError;
            return -1;
        }
        if (n == 0) break;
        // A file that grows while it is read (or reports no size) is held to the same bound.
        if (static_cast<size_t>(n) > max_bytes - out.size()) {
            out.clear();
            failure = ReadFailure::kTooLarge;
            return -1;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

unsigned ProcessUmask() {
    constexpr unsigned kAssumed = 022;
    std::string status;
    if (ReadWholeFile("/proc/self/status", status) != 0) return kAssumed;
    const size_t at = status.find("\nUmask:");
    if (at == std::string::npos) return kAssumed;
    return static_cast<unsigned>(std::strtoul(status.c_str() + at + 7, nullptr, 8)) & 0777;
}

int WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    mode &= ~ProcessUmask();
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.Valid()) return -1;
    const bool written = WriteAll(fd.Get(), bytes) &&
                         ::fchmod(fd.Get(), static_cast<mode_t>(mode)) == 0 &&
                         ::fsync(fd.Get()) == 0;
    // A failed close can be the first report of a failed write.
    const bool closed = ::close(fd.Release()) == 0;
    if (!written || !closed || ::rename(name.data(), path.c_str()) != 0) {
        ::unlink(name.data());
        return -1;
    }
    return 0;
}

}  // namespace kestrel
