#pragma once
// Whole-file reads and atomic replacement: every file the programs write is replaced this way,
// so a crash never leaves half a file on disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/unique_fd.h"

namespace kestrel {

// Why a whole-file read failed.
enum class ReadFailure {
    kNone,
    kMissing,     // no such file
    kDenied,      // no permission
    kDirectory,   // a directory in its place
    kNotRegular,  // a FIFO, socket or device in its place
    kIoError,     // opened but could not be read
    kTooLarge,    // more bytes than the caller takes
};

// 0, or -1 when the file cannot be opened or read, or is not a regular file; `why` (when given)
// says which. Never blocks on a FIFO or device in the file's place: it is opened without
// waiting and refused. A file of more than `max_bytes` is refused without being read whole.
int ReadWholeFile(const std::string& path, std::string& out, ReadFailure* why = nullptr,
                  size_t max_bytes = SIZE_MAX);
// Modes before the process's umask, as open() would apply it.
constexpr unsigned kFileModeDefault = 0666;
constexpr unsigned kFileModeSecret = 0600;  // a file holding a secret, even in stored form
constexpr unsigned kFileModeProgram = 0755;

// Writes a temporary file beside `path` with `mode` less the umask (programs get 0755, so they
// are never in place without being runnable), syncs it and renames it over `path`. 0, or -1 on
// any failure (the old file is then untouched and no temporary file is left).
int WriteFileAtomic(const std::string& path, std::string_view bytes,
                    unsigned mode = kFileModeDefault);
// A file written piece by piece and put in place whole: the pieces go to a temporary file beside
// the path, which Commit syncs and renames over it. Until then the old file is untouched; a
// writer discarded or destroyed before Commit leaves no temporary file behind.
class CAtomicFileWriter {
  public:
    CAtomicFileWriter() = default;
    ~CAtomicFileWriter() { Discard(); }
    CAtomicFileWriter(const CAtomicFileWriter&) = delete;
    CAtomicFileWriter& operator=(const CAtomicFileWriter&) = delete;

    // 0, or -1 when the temporary file cannot be made. A file still open is discarded first.
    int Open(const std::string& path, unsigned mode = kFileModeDefault);
    int Write(std::string_view bytes);  // 0, or -1 (the writer is then discarded)
    int Commit();                       // 0, or -1 (discarded, the old file untouched)
    void Discard();
    bool IsOpen() const { return fd_.Valid(); }

  private:
    std::string path_;
    std::string tmp_;
    unsigned mode_ = 0;
    platform::UniqueFd fd_;
};

// The process's umask, read without changing it (another thread may be creating a file).
unsigned ProcessUmask();

}  // namespace kestrel
