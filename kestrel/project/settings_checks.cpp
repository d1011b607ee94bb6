/*
 * Checks and applies the device, advanced, group and tag dialogs of the edit model. Each Check
 * function runs its tests in a fixed order and returns the first refusal as a CheckResult;
 * CheckDeviceDialog can also return kAskExisting for a directory that already exists. Each Apply
 * function copies trimmed fields into the model object and replaces only the flag bits its dialog
 * owns. ApplyTagDialog depends on its check having passed, because it parses the Modbus numbers
 * without looking at the result. Number fields that are not checked are read as wrapping 32-bit
 * integers, and some are clamped to the model's range.
 */
#include "kestrel/project/settings_checks.h"

#include <algorithm>

#include "common/platform/secret_store.h"
#include "kestrel/project/xml_text.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/number_text.h"

namespace kestrel {

namespace {

bool NameEmptyOrTooLong(const std::string& trimmed) {
    return !NameLengthOk(trimmed);
}

// The message is a string literal, so the pointer held in CheckResult stays valid.
CheckResult Refuse(const char* message) {
    return CheckResult{CheckStatus::kRefused, message};
}

// The dialogs' number fields read as the project files do (wrapping 32-bit), the dead band as a
// leading real.
int32_t ParseInt(const std::string& text) {
    return WrappingInt32(text);
}

constexpr uint32_t kMaxModbusNumber = 65535;
constexpr uint32_t kMaxModbusUnit = 255;
constexpr int kModbusFunctions = 4;  // codes 1..4
constexpr int kModbusFormats = 23;   // codes 0..22

// A Modbus number field: at most five characters, a strict decimal (blanks around are
// trimmed) of at most `max`.
bool ParseModbusNumber(const std::string& typed, uint32_t max, uint16_t& out) {
    // Blanks are trimmed first, then the limit is five characters: "  502 " gives 502, while
    // "000001" is refused for its length even though its value is 1. `out` is written only on
    // success.
    const std::string text = TrimText(typed);
    uint64_t value = 0;
    if (text.size() > 5 || !StrictDecimal(text, max, value)) return false;
    out = static_cast<uint16_t>(value);
    return true;
}

// Items are compared by object identity, so the item being edited does not clash with its own
// name. A null `self` (a new item) is compared against every item.
template <typename Container, typename Get>
bool NameTaken(const Container& items, const std::string& name, const void* self, Get get) {
    return std::any_of(items.begin(), items.end(), [&](const auto& item) {
        return static_cast<const void*>(item.get()) != self && NameEquals(get(*item), name);
    });
}

CheckResult CheckUaDeviceFields(const DeviceDialogInput& in) {
    const std::string url = TrimText(in.ua_endpoint);
    constexpr std::string_view kScheme = "opc.tcp://";
    if (url.size() <= kScheme.size() || url.compare(0, kScheme.size(), kScheme) != 0 ||
        url.find_first_of(" \t\r\n") != std::string::npos) {
        return Refuse("OPC UA 端点地址无效,应为 opc.tcp://主机:端口");
    }
    const bool none_mode = in.ua_security_mode == kUaSecurityNone;
    const bool known_mode = none_mode || in.ua_security_mode == kUaSecuritySign ||
                            in.ua_security_mode == kUaSecuritySignAndEncrypt;
    const std::string policy = TrimText(in.ua_security_policy);
    // The None mode requires the None policy; Sign and SignAndEncrypt both require Basic256Sha256.
    // Any other mode value is refused.
    if (!known_mode || policy != (none_mode ? kUaPolicyNone : kUaPolicyBasic256Sha256))
        return Refuse("安全模式与安全策略不匹配");
    // A user name is required only when diff_user is set.
    if (in.diff_user && TrimText(in.account).empty()) return Refuse("请输入登录用户名");
    return CheckResult{};
}

}  // namespace

CheckResult CheckDeviceDialog(const DeviceDialogInput& in, const CRSManager& manager,
                              const CRSDevice* editing, bool directory_exists) {
    const std::string name = TrimText(in.name);
    if (NameEmptyOrTooLong(name)) return Refuse("工程名称不能为空!");
    // A device name becomes a directory name, so path characters are refused too.
    if (name.find_first_of("/:\\<>|\"?*") != std::string::npos || !NameRuleOk(name)) {
        return Refuse("名称含有非法字符!");
    }
    // Duplicate names are found with NameEquals on the trimmed name, ignoring the device being
    // edited.
    if (NameTaken(manager.devices, name, editing, [](const IBaseDevice& d) { return d.name; })) {
        return Refuse("名称不能重复");
    }
    if (!DescriptionRuleOk(in.description)) return Refuse("描述中含有非法字符");
    if (in.kind == kDeviceKindUa) {
        const CheckResult ua = CheckUaDeviceFields(in);
        if (ua.status != CheckStatus::kOk) return ua;
    }
    // Path checks run only for a new device, since ApplyDeviceDialog changes the directory only
    // when is_new. The existing-directory question comes last, after every refusal has had its
    // chance.
    if (editing == nullptr) {
        const std::string path = TrimText(in.path);
        if (path.empty()) return Refuse("请选择有效的工程路径!");
        // The typed path is matched against each device's directory as an exact string after
        // trimming.
        const bool used = std::any_of(manager.devices.begin(), manager.devices.end(),
                                      [&](const auto& d) { return d->directory == path; });
        if (used) return Refuse("工程路径无效,该目录已存在工程!");
        if (directory_exists)
            return CheckResult{CheckStatus::kAskExisting, "工程路径已经存在,是否使用该路径?"};
    }
    return CheckResult{};
}

void ApplyDeviceDialog(const DeviceDialogInput& in, CRSDevice& device, bool is_new) {
    if (is_new) {
        device.name = TrimText(in.name);
        device.directory = TrimText(in.path);
        // A new device's stored path is its name; the chosen directory goes into `directory`.
        device.path = device.name;
    }
    device.description = TrimText(in.description);
    // Only the enabled and trace bits are replaced; every other bit of the flag is kept.
    device.flag = (device.flag & ~(kDeviceEnabled | kDeviceTraceLog)) |
                  (in.enabled ? kDeviceEnabled : 0) | (in.trace_log ? kDeviceTraceLog : 0);
    device.node = TrimText(in.node);
    device.account = TrimText(in.account);
    // The password goes through platform::ProtectSecret on every apply, including when the field
    // is empty.
    device.password = platform::ProtectSecret(TrimText(in.password));
    device.domain = TrimText(in.domain);
    device.diff_user = in.diff_user ? 1 : 0;
    device.da_progid = TrimText(in.da_progid);
    device.da_clsid = TrimText(in.da_clsid);
    device.ae_progid = TrimText(in.ae_progid);
    device.ae_clsid = TrimText(in.ae_clsid);
    device.tz_correction = ParseInt(in.tz_correction);
    // Any kind other than OPC UA is stored as DA.
    device.kind = in.kind == kDeviceKindUa ? kDeviceKindUa : kDeviceKindDa;
    device.ua.endpoint_url = TrimText(in.ua_endpoint);
    device.ua.security_mode = in.ua_security_mode;
    device.ua.security_policy = TrimText(in.ua_security_policy);
    device.ua.trusted_folder = TrimText(in.ua_trusted_folder);
}

void ApplyAdvancedDialog(const AdvancedDialogInput& in, CRSDevice& device) {
    // The delay is kept within 0..60 and the reload wait within 10..300: 90 gives 60 and 5 gives
    // 10. The fault timeout is stored unclamped.
    device.delay_load = std::clamp(ParseInt(in.delay_load), 0, 60);
    device.reload_wait = std::clamp(ParseInt(in.reload_wait), 10, 300);
    device.fault_timeout = ParseInt(in.fault_timeout);
    device.process_name = TrimText(in.process_name);
    device.wait_process = in.wait_process ? 1 : 0;
    device.fault_detect = in.fault_detect;
    device.fault_action = in.fault_action;
    device.flag =
        (device.flag & ~kDeviceAddOneByOne) | (in.add_one_by_one ? kDeviceAddOneByOne : 0);
}

int ShownFaultAction(const CRSDevice& device) {
    // The shown value is 0 whenever the stored action is outside 0..2; the stored value itself is
    // not changed.
    return device.fault_action >= 0 && device.fault_action <= 2 ? device.fault_action : 0;
}

CheckResult CheckGroupDialog(const GroupDialogInput& in, const CRSDevice& device,
                             const IBaseGroup* editing) {
    const std::string name = TrimText(in.name);
    if (NameEmptyOrTooLong(name)) return Refuse("工程名称不能为空!");
    if (!NameRuleOk(name)) return Refuse("名称中含有非法字符");
    if (NameTaken(device.groups, name, editing, [](const IBaseGroup& g) { return g.name; })) {
        return Refuse("名称不能重复");
    }
    if (!DescriptionRuleOk(in.description)) return Refuse("描述中含有非法字符");
    return CheckResult{};
}

void ApplyGroupDialog(const GroupDialogInput& in, IBaseGroup& group) {
    group.name = TrimText(in.name);
    group.description = TrimText(in.description);
    group.update_rate = ParseInt(in.update_rate);
    group.deadband = static_cast<float>(LeadingReal(in.deadband));
    group.time_bias = ParseInt(in.time_bias);
    // A negative period is stored as 0.
    group.gi_period = std::max(0, ParseInt(in.gi_period));
    int32_t flags = group.group_flags & ~(kGroupNotifyActive | kGroupGoodOnly | kGroupPreferSync |
                                          kGroupGiFromDevice | kGroupGiAuto);
    if (in.notify_active) flags |= kGroupNotifyActive;
    if (in.good_only) flags |= kGroupGoodOnly;
    // Only the value 1 sets the prefer-sync bit; any other choice clears it.
    if (in.prefer_sync == 1) flags |= kGroupPreferSync;
    if (in.gi_from_device) flags |= kGroupGiFromDevice;
    if (in.gi_auto) flags |= kGroupGiAuto;
    group.group_flags = flags;
}

CheckResult CheckTagDialog(const TagDialogInput& in, const CRSGroup& group,
                           const IBaseTag* editing) {
    const std::string name = TrimText(in.name);
    if (NameEmptyOrTooLong(name)) return Refuse("名称不能为空");
    if (!NameRuleOk(name)) return Refuse("名称中含有非法字符");
    if (NameTaken(group.tags, name, editing, [](const IBaseTag& t) { return t.name; })) {
        return Refuse("名称不能重复");
    }
    if (!DescriptionRuleOk(in.description)) return Refuse("描述中含有非法字符");
    // `number` is scratch space: the three parses below only check that each field fits.
    uint16_t number = 0;
    if (!ParseModbusNumber(in.address, kMaxModbusNumber, number))
        return Refuse("地址必须是0到65535之间的数字");
    if (!ParseModbusNumber(in.bit_offset, kMaxModbusNumber, number))
        return Refuse("位偏移/长度必须是0到65535之间的数字");
    if (!ParseModbusNumber(in.unit, kMaxModbusUnit, number))
        return Refuse("设备地址必须是0到255之间的数字");
    return CheckResult{};
}

void ApplyTagDialog(const TagDialogInput& in, IBaseTag& tag) {
    tag.name = TrimText(in.name);
    tag.description = TrimText(in.description);
    tag.flags = (tag.flags & ~(kTagActive | kTagWritable)) | (in.active ? kTagActive : 0) |
                (in.writable ? kTagWritable : 0);
    ModbusMapping& m = tag.modbus;
    // The dialog index is clamped to 0..3 and then shifted to the function code 1..4: 0 gives 1, 7
    // gives 4 and -2 gives 1.
    m.function = static_cast<uint16_t>(std::clamp(in.function, 0, kModbusFunctions - 1) + 1);
    // A format outside 0..22 is stored as 0.
    m.format = static_cast<uint16_t>(in.format >= 0 && in.format < kModbusFormats ? in.format : 0);
    // The checks passed, so each number parses and fits.
    ParseModbusNumber(in.address, kMaxModbusNumber, m.address);
    ParseModbusNumber(in.bit_offset, kMaxModbusNumber, m.bit_offset);
    ParseModbusNumber(in.unit, kMaxModbusUnit, m.unit);
}

}  // namespace kestrel
