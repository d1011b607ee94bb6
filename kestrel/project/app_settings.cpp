/*
 * Reads and writes the application settings file, a GBK-encoded XML document whose root holds
 * rmservo, i18n, update and metrics elements. Decode fills only the fields whose element or
 * attribute is present, and Encode writes rmservo every time but the other elements only when they
 * hold something. Load reads the file from the home directory, decodes it and then runs the two
 * stored secrets through ProtectStoredSecret. Save writes it atomically and clears `changed` only
 * when the write worked.
 */
#include "kestrel/project/app_settings.h"

#include <ctime>
#include <pugixml.hpp>

#include "common/atomic_file.h"
#include "common/format.h"
#include "kestrel/project/channel_access.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_log.h"
#include "kestrel/project/stored_secret.h"
#include "kestrel/project/xml_text.h"

namespace kestrel {

namespace {

// An empty or missing attribute keeps the value it had.
void ReadText(const pugi::xml_node& node, const char* name, std::string& value) {
    // Only the attribute's presence is tested; ReadPort and the key, iv and disguise lines below
    // instead require non-empty text.
    if (node.attribute(name)) value = XmlText(node, name);
}
void ReadPort(const pugi::xml_node& node, const char* name, int32_t& value) {
    // An empty port text keeps the previous value instead of reading as a number.
    if (!XmlText(node, name).empty()) value = XmlInt(node, name);
}

void DecodeUpdate(const pugi::xml_node& node, UpdateSettings& u) {
    // Marking the element as read makes Encode write it back even when no host is set.
    u.in_file = true;
    ReadText(node, "host", u.host);
    ReadPort(node, "port", u.port);
    ReadPort(node, "probe_port", u.probe_port);
    ReadText(node, "user", u.user);
    ReadText(node, "psw", u.password);
    if (!XmlText(node, "key").empty()) u.key = XmlText(node, "key");
    if (!XmlText(node, "iv").empty()) u.iv = XmlText(node, "iv");
    if (!XmlText(node, "disguise").empty()) u.disguise = XmlText(node, "disguise");
}

void EncodeUpdate(pugi::xml_node& root, const UpdateSettings& u) {
    pugi::xml_node node = root.append_child("update");
    SetXmlText(node, "host", u.host);
    SetXmlInt(node, "port", u.port);
    SetXmlInt(node, "probe_port", u.probe_port);
    SetXmlText(node, "user", u.user);
    SetXmlText(node, "psw", u.password);
    SetXmlText(node, "key", u.key);
    SetXmlText(node, "iv", u.iv);
    SetXmlText(node, "disguise", u.disguise);
}

}  // namespace

int CAppSettings::Decode(std::string_view gbk) {
    pugi::xml_document doc;
    if (const int r = ParseGbkXml(gbk, doc); r != kXmlOk) return r;
    // Each section is looked up by name under the document element, so their order in the file
    // does not matter and a missing one leaves its fields unchanged.
    const pugi::xml_node rmservo = NextElement(doc.document_element(), {}, "rmservo");
    if (rmservo && !XmlText(rmservo, "port").empty()) rm_port = XmlInt(rmservo, "port");
    if (rmservo) {
        LoadChannelAccess(rmservo, rm_access);
        ReadText(rmservo, "key", rm_key);
    }
    const pugi::xml_node i18n = NextElement(doc.document_element(), {}, "i18n");
    if (i18n) language_id = XmlText(i18n, "LanguageId");
    const pugi::xml_node update_node = NextElement(doc.document_element(), {}, "update");
    if (update_node) DecodeUpdate(update_node, update);
    const pugi::xml_node metrics = NextElement(doc.document_element(), {}, "metrics");
    if (metrics) {
        // Unlike the rmservo port, the metrics port and bind address are read even when empty,
        // replacing the current values.
        metrics_port = XmlInt(metrics, "port");
        metrics_address = XmlText(metrics, "bind");
    }
    return 0;
}

std::string CAppSettings::Encode(int64_t now_sec) const {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    // The save time in seconds goes into the root's time attribute.
    SetXmlInt(root, "time", now_sec);
    pugi::xml_node rmservo = root.append_child("rmservo");
    SetXmlInt(rmservo, "port", rm_port);
    SaveChannelAccess(rm_access, rmservo);
    // An empty key writes no attribute, which ReadText on load then leaves unchanged.
    if (!rm_key.empty()) SetXmlText(rmservo, "key", rm_key);
    // Written only when chosen, so a default settings file keeps its two elements.
    if (!language_id.empty()) {
        pugi::xml_node i18n = root.append_child("i18n");
        SetXmlText(i18n, "LanguageId", language_id);
    }
    // Likewise the update client, which does nothing until a host is set.
    if (update.in_file || !update.host.empty()) EncodeUpdate(root, update);
    // A port of zero or below writes no metrics element at all, and the bind address only when
    // set.
    if (metrics_port > 0) {
        pugi::xml_node metrics = root.append_child("metrics");
        SetXmlInt(metrics, "port", metrics_port);
        if (!metrics_address.empty()) SetXmlText(metrics, "bind", metrics_address);
    }
    std::string gbk;
    WriteGbkXml(doc, kGb2312Declaration, gbk);
    return gbk;
}

int CAppSettings::Load(const std::string& home) {
    const std::string path = JoinPath(home, kAppSettingsFile);
    std::string bytes;
    ReadFailure why = ReadFailure::kNone;
    // A missing file is read without a log line.
    if (ReadProjectFile(path, bytes, MissingFile::kQuiet, nullptr, &why) != 0) {
        // Only a file that is not there gets the defaults written; one that is there but
        // cannot be read (logged) is the user's and stays as it is.
        return why == ReadFailure::kMissing ? kFileUnreadable : kFileDamaged;
    }
    // A file that was read but will not parse is logged with its path and counts as damaged, not
    // missing.
    if (const int r = Decode(bytes); r != 0) {
        LogXmlProblem(path, r);
        return kFileDamaged;
    }
    // Reached only after a successful decode, so neither secret is processed for a damaged file.
    ProtectStoredSecret(update.password, platform::KeyCreation::kNever);
    ProtectStoredSecret(rm_key, platform::KeyCreation::kNever);
    return 0;
}

int CAppSettings::Save(const std::string& home) {
    // The two secret holders are made before Encode runs and last until Save returns; a secret
    // that cannot be stored is only logged and the save goes on.
    const CSecretForSave secret(update.password);
    if (!secret.stored()) LogProjectProblem("联机更新的密码无法加密保存");
    const CSecretForSave rm_secret(rm_key);
    if (!rm_secret.stored()) LogProjectProblem("远程监视的共享密钥无法加密保存");
    const std::string path = JoinPath(home, kAppSettingsFile);
    if (WriteFileAtomic(path, Encode(std::time(nullptr)), kFileModeSecret) != 0) {
        // Said in the log, so a dialog that closed normally does not hide a lost change.
        LogProjectProblem(FormatText("无法写入设置文件 %s", path.c_str()));
        return kFileUnreadable;
    }
    // Left set when the write fails, so the unsaved change is still marked.
    changed = false;
    return 0;
}

}  // namespace kestrel
