#pragma once
// The one place that words problems with project files for the system log.
#include <string>

namespace kestrel {

struct ProjectFileProblem;

// Level 1, source "系统".
void LogProjectProblem(const std::string& text);
// "<path>: not GBK text" / "<path>: damaged XML" in the log's words, with the line when known.
void LogXmlProblem(const std::string& path, int parse_result, int line = 0);

// Notes the first problem found when a loader is asked to check (`problem` not null).
void NoteProblem(ProjectFileProblem* problem, const std::string& file, int line,
                 const std::string& what);
// Reads a project file: 0; kFileUnreadable when it is missing, or when it is there and cannot
// be read (noted as a problem).
int ReadProjectFile(const std::string& path, std::string& bytes, ProjectFileProblem* problem);

}  // namespace kestrel
