#pragma once
// Whole-file reads and atomic replacement, the only file I/O of the project files.
#include <string>
#include <string_view>

namespace kestrel {

// 0, or -1 when the file cannot be opened or read.
int ReadWholeFile(const std::string& path, std::string& out);
// Writes a temporary file beside `path`, syncs it and renames it over `path`, so a crash
// never leaves half a file. 0, or -1 on any failure (the old file is then untouched).
int WriteFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace kestrel
