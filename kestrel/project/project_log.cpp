#include "kestrel/project/project_log.h"

#include <unistd.h>

#include "common/atomic_file.h"
#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

void LogProjectProblem(const std::string& text) {
    Log(kLogWarning, "系统", text);
}

void LogXmlProblem(const std::string& path, int parse_result, int line) {
    const char* what = XmlProblemText(parse_result);
    if (line > 0) {
        LogProjectProblem(FormatText("文件 %s 无法读取: %s (第 %d 行)", path.c_str(), what, line));
    } else {
        LogProjectProblem(FormatText("文件 %s 无法读取: %s", path.c_str(), what));
    }
}

void NoteProblem(ProjectFileProblem* problem, const std::string& file, int line,
                 const std::string& what) {
    if (problem == nullptr || !problem->file.empty()) return;
    problem->file = file;
    problem->line = line;
    problem->what = what;
}

int ReadProjectFile(const std::string& path, std::string& bytes, ProjectFileProblem* problem) {
    if (ReadWholeFile(path, bytes) == 0) return kFileOk;
    if (::access(path.c_str(), F_OK) == 0) NoteProblem(problem, path, 0, "无法读取");
    return kFileUnreadable;
}

}  // namespace kestrel
