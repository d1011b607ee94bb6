/*
 * Words project-file problems for the system log and records the first one in a
 * ProjectFileProblem. ReadProjectFile is the shared read path: it reads the whole file, reports
 * the reason through `why`, and logs failures, staying quiet about a missing file when asked. It
 * notes only failures other than a missing file, so loaders can treat an absent optional file as
 * no problem. NoteProblem ignores every note after the first, so the earliest problem found is the
 * one kept.
 */
#include "kestrel/project/project_log.h"

#include "common/atomic_file.h"
#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// kIoError, kNone and any value not listed all fall through to the generic read-error text.
const char* ReadFailureText(ReadFailure why) {
    switch (why) {
        case ReadFailure::kMissing:
            return "文件不存在";
        case ReadFailure::kDenied:
            return "没有读取权限";
        case ReadFailure::kDirectory:
            return "这是一个目录";
        case ReadFailure::kNotRegular:
            return "不是普通文件";
        case ReadFailure::kTooLarge:
            return "文件过大";
        case ReadFailure::kIoError:
        case ReadFailure::kNone:
            break;
    }
    return "读取错误";
}

}  // namespace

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
    // A null `problem` means the caller is not checking. A filled one keeps its first entry, and
    // later problems are dropped.
    if (problem == nullptr || !problem->file.empty()) return;
    problem->file = file;
    problem->line = line;
    problem->what = what;
}

int ReadProjectFile(const std::string& path, std::string& bytes, MissingFile missing,
                    ProjectFileProblem* problem, ReadFailure* why) {
    ReadFailure failure = ReadFailure::kNone;
    const int r = ReadWholeFile(path, bytes, &failure);
    // `why` is set on every call, holding the reason ReadWholeFile left (kNone as the starting
    // value), so callers can test it after a success too.
    if (why != nullptr) *why = failure;
    if (r == 0) return kFileOk;
    // A missing file is logged only with MissingFile::kLog, and it is never noted.
    if (failure != ReadFailure::kMissing || missing == MissingFile::kLog)
        LogProjectProblem(
            FormatText("文件 %s 无法读取: %s", path.c_str(), ReadFailureText(failure)));
    if (failure != ReadFailure::kMissing) NoteProblem(problem, path, 0, ReadFailureText(failure));
    return kFileUnreadable;
}

}  // namespace kestrel
