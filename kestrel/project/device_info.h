#pragma once
// _inf.xml: the device settings file in the device's directory.
#include <memory>
#include <string>
#include <string_view>

#include "kestrel/project/stored_secret.h"

namespace kestrel {

class IBaseDevice;
struct ProjectFileProblem;

constexpr const char* kDeviceInfoFile = "_inf.xml";

// The password is kept in its protected form (common/platform/secret_store.h). A plain value
// from an older file is protected at load when the machine key exists already, so memory holds
// only the protected form; reading a project never creates the key file, so otherwise it is
// protected at the next save, which creates the key.
void ProtectPasswordAtLoad(IBaseDevice& device);
// Hold the result while the file is encoded and written: when protecting fails the password is
// left out of the file (logged) and stays in memory as it was.
[[nodiscard]] std::unique_ptr<CSecretForSave> ProtectPasswordForSave(IBaseDevice& device);

// GBK bytes -> device fields, the password as it stands in the text. 0, or an XmlParseResult
// (negative) when the text cannot be used. No side effects.
int DecodeDeviceInfo(std::string_view gbk, IBaseDevice& device, int* error_line = nullptr);
// Device fields -> GBK bytes. False when a text has no GBK form.
bool EncodeDeviceInfo(const IBaseDevice& device, std::string& gbk);

// From/to "<device.directory>/_inf.xml". Load: 0, or -1 missing or unusable (logged when
// damaged; noted in `problem` when given, a missing file is none). Save: 0, or -1 when the file
// cannot be written; the password is protected first.
int LoadDeviceInfo(IBaseDevice& device, ProjectFileProblem* problem = nullptr);
int SaveDeviceInfo(IBaseDevice& device);

}  // namespace kestrel
