#include "kestrel/project/app_settings.h"

#include <ctime>
#include <pugixml.hpp>

#include "common/atomic_file.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_log.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

int CAppSettings::Decode(std::string_view gbk) {
    pugi::xml_document doc;
    if (const int r = ParseGbkXml(gbk, doc); r != kXmlOk) return r;
    const pugi::xml_node rmservo = NextElement(doc.document_element(), {}, "rmservo");
    if (rmservo && !XmlText(rmservo, "port").empty()) rm_port = XmlInt(rmservo, "port");
    const pugi::xml_node i18n = NextElement(doc.document_element(), {}, "i18n");
    if (i18n) language_id = XmlText(i18n, "LanguageId");
    return 0;
}

std::string CAppSettings::Encode(int64_t now_sec) const {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    SetXmlInt(root, "time", now_sec);
    pugi::xml_node rmservo = root.append_child("rmservo");
    SetXmlInt(rmservo, "port", rm_port);
    // Written only when chosen, so a default settings file keeps its two elements.
    if (!language_id.empty()) {
        pugi::xml_node i18n = root.append_child("i18n");
        SetXmlText(i18n, "LanguageId", language_id);
    }
    std::string gbk;
    WriteGbkXml(doc, kGb2312Declaration, gbk);
    return gbk;
}

int CAppSettings::Load(const std::string& home) {
    const std::string path = JoinPath(home, kAppSettingsFile);
    std::string bytes;
    ReadFailure why = ReadFailure::kNone;
    if (ReadProjectFile(path, bytes, MissingFile::kQuiet, nullptr, &why) != 0) {
        // Only a file that is not there gets the defaults written; one that is there but
        // cannot be read (logged) is the user's and stays as it is.
        return why == ReadFailure::kMissing ? kFileUnreadable : kFileDamaged;
    }
    if (const int r = Decode(bytes); r != 0) {
        LogXmlProblem(path, r);
        return kFileDamaged;
    }
    return 0;
}

int CAppSettings::Save(const std::string& home) {
    if (WriteFileAtomic(JoinPath(home, kAppSettingsFile), Encode(std::time(nullptr))) != 0)
        return kFileUnreadable;
    changed = false;
    return 0;
}

}  // namespace kestrel
