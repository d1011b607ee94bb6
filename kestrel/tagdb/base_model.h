#pragma once
// The parts both models share: the base classes of device, group and tag, their flag bits and
// the name rules. Texts are UTF-8 in memory; the project files hold them in GBK. Serialising
// lives in kestrel/project.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

class IBaseGroup;
class IBaseDevice;

// Kept in file order (a file written elsewhere reproduces byte for byte).
using AttrMap = std::vector<std::pair<int32_t, std::string>>;

// Device flag bits.
constexpr int32_t kDeviceEnabled = 0x1;
constexpr int32_t kDeviceAddOneByOne = 0x2;
constexpr int32_t kDeviceTraceLog = 0x4;
// Group flag bits.
constexpr int32_t kGroupNotifyActive = 0x2;
constexpr int32_t kGroupGoodOnly = 0x4;
constexpr int32_t kGroupPreferSync = 0x8;
constexpr int32_t kGroupGiFromDevice = 0x10;
constexpr int32_t kGroupGiAuto = 0x20;
// Tag flag bits.
constexpr int32_t kTagActive = 0x1;
constexpr int32_t kTagWritable = 0x2;
constexpr int32_t kTagModbusMapped = 0x4;
constexpr int32_t kTagValidated = 0x10;

// Device kinds (`kind` in _inf.xml; absent = classic OPC DA, so older projects load unchanged).
constexpr int32_t kDeviceKindDa = 0;
constexpr int32_t kDeviceKindUa = 1;
// OPC UA message security modes, numbered as the UA stack numbers them.
constexpr int32_t kUaSecurityNone = 1;
constexpr int32_t kUaSecuritySign = 2;
constexpr int32_t kUaSecuritySignAndEncrypt = 3;
constexpr const char* kUaPolicyNone = "None";
constexpr const char* kUaPolicyBasic256Sha256 = "Basic256Sha256";

// Settings of an OPC UA device. User-name login reuses the device's `diff_user` (on), `account`
// and `password` (kept protected like the DA password).
struct UaDeviceSettings {
    std::string endpoint_url;  // "opc.tcp://host:port[/path]"
    int32_t security_mode = kUaSecurityNone;
    std::string security_policy = kUaPolicyNone;
    std::string trusted_folder;  // trusted server certificates; empty = the home's PKI folder
    bool operator==(const UaDeviceSettings&) const = default;
};

struct ModbusMapping {
    uint16_t function = 3;
    uint16_t address = 0;
    uint16_t format = 1;
    uint16_t bit_offset = 0;
    uint16_t unit = 1;
    uint16_t reserved = 0;
};

class IBaseTag {
  public:
    virtual ~IBaseTag() = default;
    virtual int Query() const { return 0; }

    std::string name;
    std::string description;
    int32_t flags = kTagActive | kTagWritable;
    int32_t point_kind = 1;  // 1 analog, 2 digital, 5 character
    std::string item_id;
    uint16_t requested_type = 0;  // VARTYPE, 0 = server's native type
    uint16_t access_rights = 1;
    std::string access_path;  // memory only
    ModbusMapping modbus;
    std::vector<std::string> ext_list;
    std::string ext_a;
    AttrMap ext_map;
    std::string ext_b;
    IBaseGroup* owner = nullptr;
};

class IBaseGroup {
  public:
    virtual ~IBaseGroup() = default;
    virtual std::unique_ptr<IBaseTag> NewTag() const = 0;
    virtual void Clear();

    IBaseTag* AddTag(std::unique_ptr<IBaseTag> tag);  // sets the owner, appends

    std::string name;
    std::string description;
    int32_t group_flags = 0x23;
    int32_t update_rate = 1000;
    int32_t time_bias = 0;
    float deadband = 0.0f;
    int32_t gi_period = 300;
    AttrMap attrs;
    std::vector<std::unique_ptr<IBaseTag>> tags;
    IBaseDevice* owner = nullptr;
};

class IBaseDevice {
  public:
    virtual ~IBaseDevice() = default;
    virtual std::unique_ptr<IBaseGroup> NewGroup() const = 0;
    virtual void Clear();  // delete all groups and the attribute map

    IBaseGroup* AddGroup(std::unique_ptr<IBaseGroup> group);

    std::string name;
    std::string description;
    int32_t flag = 1;
    std::string guid;
    std::string node;
    int32_t diff_user = 0;
    std::string account;
    std::string
        password;  // held in its protected at-rest form (see common/platform/secret_store.h)
    std::string domain;
    std::string da_progid, da_clsid, ae_progid, ae_clsid;
    int32_t delay_load = 0;
    int32_t reload_wait = 60;
    int32_t reserved1 = 0, reserved2 = 0;
    int32_t wait_process = 0;
    std::string process_name;
    int32_t fault_detect = 1;
    int32_t fault_action = 0;
    int32_t fault_timeout = 300;
    AttrMap attrs;
    std::vector<std::unique_ptr<IBaseGroup>> groups;
    int32_t tz_correction = 0;     // minutes, _inf.xml only
    int32_t kind = kDeviceKindDa;  // _inf.xml only
    UaDeviceSettings ua;           // _inf.xml only; used when kind is kDeviceKindUa

    std::string path;       // as written in the project list
    std::string directory;  // absolute
};

// Copies a tag's configuration except name, flags and the extension fields.
void CopyTagSettings(IBaseTag& to, const IBaseTag& from);

// Lower-case "db.%s.%s.%s".
std::string FullTagName(const std::string& device, const std::string& group,
                        const std::string& tag);
// ASCII case-insensitive equality.
bool NameEquals(const std::string& a, const std::string& b);
std::string AsciiLower(std::string s);
// Appends s turned to ASCII lower case.
void AppendLower(std::string& out, std::string_view s);

}  // namespace kestrel
