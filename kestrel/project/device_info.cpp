/*
 * Reads and writes a device's settings file. DecodeDeviceInfo and EncodeDeviceInfo map between GBK
 * XML text and the device fields, using the attributes of one param element under the root.
 * LoadDeviceInfo and SaveDeviceInfo add the file at the device directory. The password is decoded
 * as the text holds it and protected only after a complete decode. On save, the CSecretForSave
 * object is kept alive across both the encode and the write.
 */
#include "kestrel/project/device_info.h"

#include <pugixml.hpp>

#include "common/atomic_file.h"
#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_log.h"
#include "kestrel/project/stored_secret.h"
#include "kestrel/project/xml_text.h"
#include "kestrel/tagdb/base_model.h"

namespace kestrel {

void ProtectPasswordAtLoad(IBaseDevice& device) {
    // KeyCreation::kNever keeps reading a project from creating the key file. Without an existing
    // key, a plain password stays plain until a save creates the key.
    ProtectStoredSecret(device.password, platform::KeyCreation::kNever);
}

std::unique_ptr<CSecretForSave> ProtectPasswordForSave(IBaseDevice& device) {
    auto secret = std::make_unique<CSecretForSave>(device.password);
    // A failure does not stop the save; it is only logged, and the caller still holds the returned
    // object.
    if (!secret->stored())
        LogProjectProblem(FormatText("设备 %s 的密码无法加密保存", device.name.c_str()));
    return secret;
}

int DecodeDeviceInfo(std::string_view gbk, IBaseDevice& device, int* error_line) {
    pugi::xml_document doc;
    const int r = ParseGbkXml(gbk, doc, error_line);
    if (r != kXmlOk) return r;
    const pugi::xml_node param = NextElement(doc.document_element(), {}, "param");
    device.name = XmlText(param, "name");
    device.description = XmlText(param, "desc");
    device.flag = XmlInt(param, "flag");
    device.tz_correction = XmlInt(param, "tbias");
    device.node = XmlText(param, "node");
    device.diff_user = XmlInt(param, "node_diffuser");
    device.account = XmlText(param, "node_account");
    device.password = XmlText(param, "node_psw");
    device.domain = XmlText(param, "node_domain");
    device.da_progid = XmlText(param, "da_progid");
    device.da_clsid = XmlText(param, "da_clsid");
    device.ae_progid = XmlText(param, "ae_progid");
    device.ae_clsid = XmlText(param, "ae_clsid");
    // Files of DA devices carry no kind attribute (see EncodeDeviceInfo), so a missing one means
    // kDeviceKindDa.
    device.kind = param.attribute("kind") ? XmlInt(param, "kind") : kDeviceKindDa;
    device.ua.endpoint_url = XmlText(param, "ua_endpoint");
    // The security mode and policy change only when present, so a file without them leaves the
    // device's previous values. The endpoint and trusted folder are always overwritten.
    if (param.attribute("ua_security_mode"))
        device.ua.security_mode = XmlInt(param, "ua_security_mode");
    if (param.attribute("ua_security_policy"))
        device.ua.security_policy = XmlText(param, "ua_security_policy");
    device.ua.trusted_folder = XmlText(param, "ua_trusted_dir");
    return 0;
}

bool EncodeDeviceInfo(const IBaseDevice& device, std::string& gbk) {
    pugi::xml_document doc;
    pugi::xml_node param = doc.append_child("root").append_child("param");
    SetXmlText(param, "name", device.name);
    SetXmlText(param, "desc", device.description);
    SetXmlInt(param, "flag", device.flag);
    SetXmlInt(param, "tbias", device.tz_correction);
    SetXmlText(param, "node", device.node);
    SetXmlInt(param, "node_diffuser", device.diff_user);
    SetXmlText(param, "node_account", device.account);
    SetXmlText(param, "node_psw", device.password);
    SetXmlText(param, "node_domain", device.domain);
    SetXmlText(param, "da_progid", device.da_progid);
    SetXmlText(param, "da_clsid", device.da_clsid);
    SetXmlText(param, "ae_progid", device.ae_progid);
    SetXmlText(param, "ae_clsid", device.ae_clsid);
    // A DA device's file stays as it always was.
    if (device.kind != kDeviceKindDa) {
        // Leaving kind out for DA round-trips, because DecodeDeviceInfo falls back to
        // kDeviceKindDa when it is absent.
        SetXmlInt(param, "kind", device.kind);
        SetXmlText(param, "ua_endpoint", device.ua.endpoint_url);
        SetXmlInt(param, "ua_security_mode", device.ua.security_mode);
        SetXmlText(param, "ua_security_policy", device.ua.security_policy);
        SetXmlText(param, "ua_trusted_dir", device.ua.trusted_folder);
    }
    return WriteGbkXml(doc, kGbkDeclaration, gbk);
}

int LoadDeviceInfo(IBaseDevice& device, ProjectFileProblem* problem) {
    const std::string path = JoinPath(device.directory, kDeviceInfoFile);
    std::string bytes;
    // Any nonzero read result becomes kFileUnreadable; reporting that case is left to
    // ReadProjectFile.
    if (ReadProjectFile(path, bytes, MissingFile::kLog, problem) != 0) return kFileUnreadable;
    int line = 0;
    const int r = DecodeDeviceInfo(bytes, device, &line);
    if (r != 0) {
        // A parse error is logged and also recorded in problem with its line and the text for the
        // result code.
        LogXmlProblem(path, r, line);
        NoteProblem(problem, path, line, XmlProblemText(r));
        return kFileUnreadable;
    }
    // Only reached after a full decode. On a parse failure DecodeDeviceInfo returns before it
    // touches any field.
    ProtectPasswordAtLoad(device);
    return 0;
}

int SaveDeviceInfo(IBaseDevice& device) {
    // Stays in scope until the function returns, covering the encode and the atomic write as
    // ProtectPasswordForSave requires.
    const auto secret = ProtectPasswordForSave(device);
    std::string bytes;
    if (!EncodeDeviceInfo(device, bytes)) {
        LogProjectProblem(FormatText("设备 %s 的配置含有无法保存的字符", device.name.c_str()));
        // An encoding failure writes nothing, so the existing file is kept as it was.
        return kFileUnreadable;
    }
    // The file holding the password gets kFileModeSecret; any nonzero write result becomes -1.
    return WriteFileAtomic(JoinPath(device.directory, kDeviceInfoFile), bytes, kFileModeSecret) == 0
               ? 0
               : -1;
}

}  // namespace kestrel
