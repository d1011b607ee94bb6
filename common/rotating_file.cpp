/*
 * Appends lines to a log file opened with O_APPEND and tracks its size in memory. When the next
 * line would pass the bound, it shifts the numbered older copies up. Append opens the file lazily,
 * then rotates, reopens and writes. A write error closes the descriptor, so the next Append
 * reopens the file and re-reads its size.
 */
#include "common/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace kestrel {

CRotatingFile::CRotatingFile(std::string path, uint64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep < 1 ? 1 : keep) {}

int CRotatingFile::Open() {
    if (fd_.Valid()) return 0;
    fd_ =
        platform::UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!fd_.Valid()) return errno;
    struct stat st {};
    // Counts from what is already there, so a restarted writer keeps the bound; a failed fstat
    // starts from 0.
    size_ = ::fstat(fd_.Get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return 0;
}

void CRotatingFile::Rotate() {
    fd_.Reset();
    const std::string oldest = path_ + "." + std::to_string(keep_);
    ::unlink(oldest.c_str());
    // Highest first, so no rename overwrites a copy not yet moved. With keep 3, .3 is removed, .2
    // becomes .3, .1 becomes .2, then the file becomes .1. Failed renames of missing copies are
    // ignored.
    for (int i = keep_ - 1; i >= 1; --i) {
        const std::string from = path_ + "." + std::to_string(i);
        const std::string to = path_ + "." + std::to_string(i + 1);
        ::rename(from.c_str(), to.c_str());
    }
    ::rename(path_.c_str(), (path_ + ".1").c_str());
}

int CRotatingFile::Append(std::string_view line) {
    if (const int r = Open(); r != 0) return r;
    // A line longer than the bound gets a file of its own rather than being cut.
    if (size_ > 0 && size_ + line.size() > max_bytes_) {
        Rotate();
        if (const int r = Open(); r != 0) return r;
    }
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_.Get(), line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            fd_.Reset();
            return err;
        }
        done += static_cast<size_t>(n);
    }
    size_ += line.size();
    return 0;
}

}  // namespace kestrel
