#pragma once
// The checks the device, advanced, group and tag dialogs apply on OK, as functions over what the
// user typed. They return the message to show (source text; the dialog translates it) and
// change nothing until every check passed.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrel/tagdb/name_rules.h"

namespace kestrel {

class CRSDevice;
class CRSGroup;
class CRSManager;
class IBaseGroup;
class IBaseTag;

enum class CheckStatus {
    kOk,
    kRefused,      // show `message` (error icon) and keep the dialog open
    kAskExisting,  // ask `message` (Yes/No); Yes goes on with the existing directory
};

struct CheckResult {
    CheckStatus status = CheckStatus::kOk;
    std::string message;
};

struct DeviceDialogInput {
    std::string name;
    std::string description;
    std::string path;  // new devices: the directory the path field shows
    bool enabled = true;
    bool trace_log = false;
    std::string node, account, password, domain;
    bool diff_user = false;
    std::string da_progid, da_clsid, ae_progid, ae_clsid;
    std::string tz_correction;  // as typed
    int kind = 0;               // kDeviceKindDa or kDeviceKindUa
    // OPC UA: user-name login is `diff_user` with `account` and `password`.
    std::string ua_endpoint;
    int ua_security_mode = 1;  // kUaSecurity*
    std::string ua_security_policy = "None";
    std::string ua_trusted_folder;
};

// `editing` is the device being changed (null for a new one); `directory_exists` tells whether
// the new device's directory is already on disk.
CheckResult CheckDeviceDialog(const DeviceDialogInput& in, const CRSManager& manager,
                              const CRSDevice* editing, bool directory_exists);
// Takes the settings over after the checks passed (name and path only for a new device).
// The password goes into its protected form.
void ApplyDeviceDialog(const DeviceDialogInput& in, CRSDevice& device, bool is_new);

struct AdvancedDialogInput {
    std::string delay_load, reload_wait, fault_timeout;  // as typed
    std::string process_name;
    bool wait_process = false;
    int fault_detect = 1;  // combo positions
    int fault_action = 0;
    bool add_one_by_one = false;
};
// The advanced dialog never refuses: values are clamped and taken over.
void ApplyAdvancedDialog(const AdvancedDialogInput& in, CRSDevice& device);
// What the advanced dialog shows for `fault_action` (outside 0..2 shows 0).
int ShownFaultAction(const CRSDevice& device);

struct GroupDialogInput {
    std::string name, description;
    std::string update_rate, deadband, time_bias, gi_period;  // as typed
    bool notify_active = true, good_only = false, gi_from_device = false, gi_auto = true;
    int prefer_sync = 0;  // combo: 0 asynchronous first, 1 synchronous first
};
CheckResult CheckGroupDialog(const GroupDialogInput& in, const CRSDevice& device,
                             const IBaseGroup* editing);
void ApplyGroupDialog(const GroupDialogInput& in, IBaseGroup& group);

struct TagDialogInput {
    std::string name, description;
    bool active = true, writable = true;
    // Modbus mapping: the two lists as positions, the number fields as typed.
    int function = 2;  // 0..3: function codes 1..4
    int format = 1;    // 0..22
    std::string address = "0", bit_offset = "0", unit = "1";
};
// Besides the name and description rules, the Modbus numbers must be decimal and in range
// (address and bit offset / register count 0..65535, unit id 0..255): a number that does not
// fit is refused rather than stored as another one.
CheckResult CheckTagDialog(const TagDialogInput& in, const CRSGroup& group,
                           const IBaseTag* editing);
void ApplyTagDialog(const TagDialogInput& in, IBaseTag& tag);

}  // namespace kestrel
