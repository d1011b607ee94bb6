#include "kestrel/project/project_log.h"

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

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

void LogXmlProblem(const std::string& path, int parse_result) {
    const char* what = parse_result == kXmlNotGbk ? "不是有效的GBK文本" : "XML格式错误";
    LogProjectProblem(FormatText("文件 %s 无法读取: %s", path.c_str(), what));
}

int ReadProjectFile(const std::string& path, std::string& bytes, MissingFile missing,
                    ReadFailure* why) {
    ReadFailure failure = ReadFailure::kNone;
    const int r = ReadWholeFile(path, bytes, &failure);
    if (why != nullptr) *why = failure;
    if (r == 0) return 0;
    if (failure != ReadFailure::kMissing || missing == MissingFile::kLog)
        LogProjectProblem(
            FormatText("文件 %s 无法读取: %s", path.c_str(), ReadFailureText(failure)));
    return -1;
}

}  // namespace kestrel
