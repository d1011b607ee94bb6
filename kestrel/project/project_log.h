#pragma once
// The one place that words problems with project files for the system log.
#include <string>

#include "common/atomic_file.h"

namespace kestrel {

// Level 1, source "系统".
void LogProjectProblem(const std::string& text);
// "<path>: not GBK text" / "<path>: damaged XML" in the log's words.
void LogXmlProblem(const std::string& path, int parse_result);

// Whether a missing file is worth a log line: optional files are missing on a fresh install.
enum class MissingFile { kLog, kQuiet };

// Reads a whole project or settings file; a failure is logged with the path and the reason
// (a missing one only with MissingFile::kLog). 0 or -1; `why` (when given) says why.
int ReadProjectFile(const std::string& path, std::string& bytes, MissingFile missing,
                    ReadFailure* why = nullptr);

}  // namespace kestrel
