/*
 * Reads whole files with a typed failure reason, and puts new files in place by writing a
 * temporary file beside the target, syncing it and renaming it over the target. CAtomicFileWriter
 * keeps the target path, the temporary name and its descriptor from Open through Write to Commit.
 * Discard, or the destructor, removes the temporary file while the descriptor is still open.
 * WriteFileAtomic runs Open, Write and Commit in that order, and ProcessUmask supplies the umask
 * that Open takes off the mode.
 */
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

// write may accept fewer bytes than asked, so the loop drops what was written and retries the
// rest; it also retries after EINTR.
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
    // Any read failure or missing field falls back to 022. The value after "\nUmask:" (7
    // characters) is parsed as octal, with strtoul skipping the tab before it, and only the
    // permission bits are kept.
    if (ReadWholeFile("/proc/self/status", status) != 0) return kAssumed;
    const size_t at = status.find("\nUmask:");
    if (at == std::string::npos) return kAssumed;
    return static_cast<unsigned>(std::strtoul(status.c_str() + at + 7, nullptr, 8)) & 0777;
}

int CAtomicFileWriter::Open(const std::string& path, unsigned mode) {
    Discard();
    // mkostemp rewrites the six X characters in place, so the name must be a writable,
    // NUL-terminated copy. The temporary file lands in the target's own directory, which keeps the
    // later rename on one file system.
    std::vector<char> name(path.begin(), path.end());
    const std::string_view suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    fd_.Reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_.Valid()) return -1;
    path_ = path;
    tmp_ = name.data();
    // fchmod in Commit applies the mode exactly as given, so the umask that open would have
    // applied is taken off here.
    mode_ = mode & ~ProcessUmask();
    return 0;
}

int CAtomicFileWriter::Write(std::string_view bytes) {
    if (!fd_.Valid()) return -1;
    if (WriteAll(fd_.Get(), bytes)) return 0;
    Discard();
    return -1;
}

int CAtomicFileWriter::Commit() {
    if (!fd_.Valid()) return -1;
    const bool written =
        ::fchmod(fd_.Get(), static_cast<mode_t>(mode_)) == 0 && ::fsync(fd_.Get()) == 0;
    // A failed close can be the first report of a failed write.
    const bool closed = ::close(fd_.Release()) == 0;
    // On any failure the temporary file is unlinked and the target keeps its old contents. tmp_ is
    // cleared only after a successful rename.
    if (!written || !closed || ::rename(tmp_.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp_.c_str());
        return -1;
    }
    tmp_.clear();
    return 0;
}

void CAtomicFileWriter::Discard() {
    // After Commit the descriptor has already been released, so a later Discard or the destructor
    // unlinks nothing.
    if (!fd_.Valid()) return;
    fd_.Reset();
    ::unlink(tmp_.c_str());
    tmp_.clear();
}

int WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    CAtomicFileWriter file;
    if (file.Open(path, mode) != 0 || file.Write(bytes) != 0) return -1;
    return file.Commit();
}

}  // namespace kestrel
