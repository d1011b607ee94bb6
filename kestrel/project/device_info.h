#pragma once
// _inf.xml: the device settings file in the device's directory.
#include <string>
#include <string_view>

namespace kestrel {

class IBaseDevice;

constexpr const char* kDeviceInfoFile = "_inf.xml";

// Takes a password as found in a file. A plain value (from an older file) is protected at
// once, so memory and the next save hold only the protected form.
void TakeStoredPassword(IBaseDevice& device, std::string password);

// GBK bytes -> device fields. 0, or an XmlParseResult (negative) when the text cannot be used.
int DecodeDeviceInfo(std::string_view gbk, IBaseDevice& device);
// Device fields -> GBK bytes. False when a text has no GBK form.
bool EncodeDeviceInfo(const IBaseDevice& device, std::string& gbk);

// From/to "<device.directory>/_inf.xml". Load: 0, or -1 missing or unusable (logged when
// damaged). Save: 0, or -1 when the file cannot be written.
int LoadDeviceInfo(IBaseDevice& device);
int SaveDeviceInfo(const IBaseDevice& device);

}  // namespace kestrel
