#pragma once
// The one place that words problems with project files for the system log.
#include <string>

namespace kestrel {

// Level 1, source "系统".
void LogProjectProblem(const std::string& text);
// "<path>: not GBK text" / "<path>: damaged XML" in the log's words.
void LogXmlProblem(const std::string& path, int parse_result);

}  // namespace kestrel
