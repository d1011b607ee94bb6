#pragma once
// The one place that words problems with project files for the system log.
#include <string>

#include "common/atomic_file.h"

namespace kestrel {

struct ProjectFileProblem;

// Level 1, source "系统".
void LogProjectProblem(const std::string& text);
// "<path>: not GBK text" / "<path>: damaged XML" in the log's words, with the line when known.
void LogXmlProblem(const std::string& path, int parse_result, int line = 0);

// Notes the first problem found when a loader is asked to check (`problem` not null).
void NoteProblem(ProjectFileProblem* problem, const std::string& file, int line,
                 const std::string& what);
// Whether a missing file is worth a log line: optional files are missing on a fresh install.
enum class MissingFile { kLog, kQuiet };

// Reads a whole project or settings file; a failure is logged with the path and the reason
// (a missing one only with MissingFile::kLog) and noted in `problem` unless the file is missing.
// 0 or kFileUnreadable; `why` (when given) says why.
int ReadProjectFile(const std::string& path, std::string& bytes, MissingFile missing,
                    ProjectFileProblem* problem = nullptr, ReadFailure* why = nullptr);

}  // namespace kestrel
