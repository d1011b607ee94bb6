#pragma once
// A log file of bounded size: appended to line by line; when the next line would take it past its
// bound it becomes "<path>.1" (the older ones move up to "<path>.<keep>", the oldest goes) and a
// new file starts. Appends go straight to the file (no buffer to lose, no flush to disk per
// line). Not locked: one owner, or its owner's lock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/unique_fd.h"

namespace kestrel {

class CRotatingFile {
  public:
    CRotatingFile(std::string path, uint64_t max_bytes, int keep);

    // Opens (creating) the file for appending when not open yet. 0, or errno.
    int Open();
    // Appends `line` whole (a line end is the caller's). 0, or errno (the line is lost; the
    // next append opens the file again).
    int Append(std::string_view line);
    const std::string& path() const { return path_; }

  private:
    void Rotate();

    const std::string path_;
    const uint64_t max_bytes_;
    const int keep_;
    platform::UniqueFd fd_;
    uint64_t size_ = 0;
};

}  // namespace kestrel
