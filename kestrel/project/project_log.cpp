#include "kestrel/project/project_log.h"

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

void LogProjectProblem(const std::string& text) {
    Log(kLogWarning, "系统", text);
}

void LogXmlProblem(const std::string& path, int parse_result) {
    const char* what = parse_result == kXmlNotGbk ? "不是有效的GBK文本" : "XML格式错误";
    LogProjectProblem(FormatText("文件 %s 无法读取: %s", path.c_str(), what));
}

}  // namespace kestrel
