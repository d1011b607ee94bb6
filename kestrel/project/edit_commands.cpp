/*
 * Carries out the edit commands on the edit model. Each function changes the model, sets the
 * device's dirty or changed marks, and writes at once whatever the change needs (the device's
 * _inf.xml, the project list) or removes a device folder. Point tables are only read here, through
 * LoadEditPointTable and LoadPointTable; group and tag commands just mark the device changed.
 * Groups and tags reach their device or group through owner pointers cast to the CRS types.
 */
#include "kestrel/project/edit_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {

namespace {

constexpr const char* kSystemSource = "系统";

// Precondition: group.owner is set and points at a CRSDevice.
CRSDevice& DeviceOf(const IBaseGroup& group) {
    return *static_cast<CRSDevice*>(group.owner);
}

// True only for a directory strictly below project_dir; the project directory itself and any
// canonicalisation error give false. Both paths are made canonical first, so ".." and links are
// resolved. Example: root /p and /p/dev/../../x become /x, relative ../x, refused.
bool InsideProject(const std::string& project_dir, const std::string& directory) {
    std::error_code ec;
    const auto root = std::filesystem::weakly_canonical(project_dir, ec);
    if (ec) return false;
    const auto dir = std::filesystem::weakly_canonical(directory, ec);
    if (ec || dir == root) return false;
    const auto rel = dir.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

int EnsurePointTable(CEditProject& project, CRSDevice& device) {
    return LoadEditPointTable(project, device);
}

int RevertPointTable(CEditProject& project, CRSDevice& device) {
    // Clearing loaded makes LoadEditPointTable read the file again. Dirty is cleared too, since
    // the in-memory changes are dropped.
    device.loaded = false;
    device.dirty = false;
    return LoadEditPointTable(project, device);
}

CRSGroup* RevertGroup(CRSGroup& group) {
    CRSDevice& device = DeviceOf(group);
    // The file is read into a scratch device holding only name and directory, so the live device's
    // other groups keep their changes. A read that yields no groups removes this group below.
    CRSDevice stored;
    stored.name = device.name;
    stored.directory = device.directory;
    LoadPointTable(stored);
    auto& groups = device.groups;
    auto place = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.get() == &group; });
    // A group no longer in its device's list is left alone and null is returned.
    if (place == groups.end()) return nullptr;
    // A group renamed since is found under its stored name.
    const std::string& name = group.stored_name.empty() ? group.name : group.stored_name;
    auto from_file = std::find_if(stored.groups.begin(), stored.groups.end(),
                                  [&](const auto& g) { return g->name == name; });
    if (from_file == stored.groups.end()) {
        // The erase destroys the group object, so callers must drop their pointer to it.
        groups.erase(place);
        return nullptr;
    }
    *place = std::move(*from_file);
    (*place)->owner = &device;
    auto& reverted = static_cast<CRSGroup&>(**place);
    reverted.RebuildNameIndex();
    // Resetting stored_name makes later reverts look the group up under its current name.
    reverted.stored_name = reverted.name;
    return &reverted;
}

CRSDevice* AddNewDevice(CEditProject& project, std::unique_ptr<CRSDevice> device,
                        int& info_result) {
    std::error_code ec;
    const bool has_table =
        std::filesystem::exists(JoinPath(device->directory, kPointTableFile), ec);
    // A directory with a point-table file is left unread and clean. Without one, the device counts
    // as loaded with an empty table and dirty, so the next save writes it.
    device->loaded = !has_table;
    CRSDevice* added = project.model.AddDevice(std::move(device));
    added->SetDirty(!has_table);
    project.model.MarkModified();
    // The info file's result goes back to the caller, while the project list is written whatever
    // that result was.
    info_result = SaveDeviceInfo(*added);
    SaveProjectList(project, false);
    return added;
}

int UpdateDevice(CEditProject& project, CRSDevice& device, const CRSDevice& edited) {
    device.CopySettingsFrom(edited);
    // The directory is not touched, so the device's folder keeps its old name.
    device.name = edited.name;
    device.SetDirty(true);
    project.model.MarkModified();
    return SaveDeviceInfo(device);
}

int RemoveDevice(CEditProject& project, CRSDevice& device, DeviceFiles files) {
    // Copied first because the device object is gone after RemoveDevice. The project list is
    // written before any files are deleted.
    const std::string directory = device.directory;
    project.model.RemoveDevice(&device);
    SaveProjectList(project, false);
    if (files == DeviceFiles::kKeep) return 0;
    if (!InsideProject(project.model.project_dir, directory)) {
        Log(kLogWarning, kSystemSource,
            FormatText("目录 %s 不在工程目录内, 未删除.", directory.c_str()));
        return -1;
    }
    std::error_code ec;
    // The error_code form reports failure instead of throwing; part of the folder may already be
    // gone when it fails.
    std::filesystem::remove_all(directory, ec);
    if (ec) {
        Log(kLogWarning, kSystemSource,
            FormatText("%s: %s", directory.c_str(), ec.message().c_str()));
        return -1;
    }
    return 0;
}

CRSGroup* AddGroup(CRSDevice& device, std::unique_ptr<IBaseGroup> group) {
    auto* added = static_cast<CRSGroup*>(device.AddGroup(std::move(group)));
    added->MarkChanged();
    return added;
}

void GroupChanged(CRSGroup& group) {
    group.MarkChanged();
}

void RemoveGroup(CRSGroup& group) {
    CRSDevice& device = DeviceOf(group);
    auto& groups = device.groups;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.get() == &group; });
    if (it != groups.end()) groups.erase(it);
    // The device is marked dirty even when the group was not in its list.
    device.SetDirty(true);
}

CRSTag* AddTag(CRSGroup& group, std::unique_ptr<IBaseTag> tag) {
    auto* added = static_cast<CRSTag*>(group.AddTag(std::move(tag)));
    // The whole name index is rebuilt so name lookups find the new tag.
    group.RebuildNameIndex();
    group.MarkChanged();
    return added;
}

void TagChanged(CRSTag& tag) {
    // Precondition: tag.owner is a CRSGroup. The index is rebuilt because the change may have
    // renamed the tag.
    auto& group = *static_cast<CRSGroup*>(tag.owner);
    group.RebuildNameIndex();
    group.MarkChanged();
}

}  // namespace kestrel
