// The edit model: CRSGroup name index, CRSDevice and CRSManager.
#include <algorithm>

#include "kestrel/tagdb/default_name.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {

void CRSGroup::Clear() {
    // The index holds raw pointers into tags, so it is emptied along with them.
    IBaseGroup::Clear();
    name_index.clear();
}

void CRSGroup::RebuildNameIndex() {
    name_index.clear();
    // try_emplace keeps the first of several tags whose names differ only in case; FindTag can
    // reach only that one.
    name_index.reserve(tags.size());
    for (auto& tag : tags)
        name_index.try_emplace(AsciiLower(tag->name), static_cast<CRSTag*>(tag.get()));
}

CRSTag* CRSGroup::FindTag(const std::string& name) const {
    // The lookup lowercases too, so "PUMP1" finds a tag named "pump1". Only tags present at the
    // last RebuildNameIndex are found.
    auto it = name_index.find(AsciiLower(name));
    return it == name_index.end() ? nullptr : it->second;
}

std::string CRSGroup::NewTagName() const {
    std::vector<std::string_view> taken;
    taken.reserve(tags.size());
    // The views point into the tags' names and stay valid only while the tags are unchanged during
    // this call.
    for (auto& tag : tags) taken.emplace_back(tag->name);
    return FirstFreeName("Tag", taken);
}

void CRSGroup::MarkChanged() {
    changed = true;
    // An edit group is always a CRSDevice's (CRSDevice::NewGroup).
    if (owner != nullptr) static_cast<CRSDevice*>(owner)->SetDirty(true);
}

std::string CRSDevice::NewGroupName() const {
    std::vector<std::string_view> taken;
    taken.reserve(groups.size());
    for (auto& group : groups) taken.emplace_back(group->name);
    return FirstFreeName("Group", taken);
}

void CRSDevice::SetDirty(bool value) {
    dirty = value;
    // Only setting the flag marks the manager modified; clearing it does not.
    if (value && manager) manager->MarkModified();
}

void CRSDevice::CopySettingsFrom(const IBaseDevice& other) {
    // Name, guid, directory and groups are not copied; only these settings are.
    description = other.description;
    flag = other.flag;
    node = other.node;
    diff_user = other.diff_user;
    account = other.account;
    password = other.password;
    domain = other.domain;
    da_progid = other.da_progid;
    da_clsid = other.da_clsid;
    ae_progid = other.ae_progid;
    ae_clsid = other.ae_clsid;
    delay_load = other.delay_load;
    reload_wait = other.reload_wait;
    reserved1 = other.reserved1;
    reserved2 = other.reserved2;
    wait_process = other.wait_process;
    process_name = other.process_name;
    fault_detect = other.fault_detect;
    fault_action = other.fault_action;
    fault_timeout = other.fault_timeout;
    tz_correction = other.tz_correction;
    kind = other.kind;
    ua = other.ua;
}

CRSManager::CRSManager(std::string dir) : project_dir(std::move(dir)) {}

CRSManager::~CRSManager() = default;

CRSDevice* CRSManager::FindDeviceByName(const std::string& name) const {
    for (auto& device : devices)
        if (NameEquals(device->name, name)) return device.get();
    return nullptr;
}

CRSDevice* CRSManager::FindDeviceByGuid(const std::string& guid) const {
    for (auto& device : devices)
        if (NameEquals(device->guid, guid)) return device.get();
    return nullptr;
}

std::string CRSManager::NewDeviceName() const {
    // A device directory "<project_dir>/osN" blocks the name osN. Directories are compared
    // case-insensitively like names, since the dialog refuses a name that differs only in case.
    std::string base = project_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // For project_dir "/p//" base becomes "/p/". A device directory "/p/os3/" trims to "/p/os3"
    // and blocks "os3". A directory outside the project blocks nothing.
    base += '/';
    std::vector<std::string_view> taken;
    for (auto& device : devices) {
        std::string_view dir = device->directory;
        while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
        // The directory must be longer than base so that the remaining name is not empty.
        if (dir.size() > base.size() && NameEquals(std::string(dir.substr(0, base.size())), base))
            taken.push_back(dir.substr(base.size()));
    }
    return FirstFreeName("os", taken);
}

CRSDevice* CRSManager::AddDevice(std::unique_ptr<CRSDevice> device) {
    // The back-pointer is set before storing, so SetDirty on this device reaches this manager.
    device->manager = this;
    devices.push_back(std::move(device));
    return devices.back().get();
}

void CRSManager::RemoveDevice(CRSDevice* device) {
    auto it = std::find_if(devices.begin(), devices.end(),
                           [device](const auto& d) { return d.get() == device; });
    // A pointer not held here is ignored and marks nothing modified.
    if (it == devices.end()) return;
    // Erasing destroys the device, so the caller's pointer dangles from here on.
    devices.erase(it);
    MarkModified();
}

}  // namespace kestrel
