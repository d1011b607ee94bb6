#include "kestrel/ui/device_dialogs/device_dialogs.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "common/guid.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/tagdb/model.h"
#include "kestrel/ui/device_dialogs/device_dlg.h"
#include "kestrel/ui/device_dialogs/group_dlg.h"
#include "kestrel/ui/device_dialogs/tag_dlg.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

ServerSelect& ServerSelection() {
    static ServerSelect select;
    return select;
}

void WriteDeviceInfo(QWidget* parent, CRSDevice& device) {
    if (SaveDeviceInfo(device) == 0) return;
    ShowNotice(parent, QTr("设备配置文件写入失败!") + "\n" + QText(device.directory), true);
}

CRSDevice& DeviceOf(const IBaseGroup& group) {
    return *static_cast<CRSDevice*>(group.owner);
}

}  // namespace

void SetServerSelection(ServerSelect select) {
    ServerSelection() = std::move(select);
}

CRSDevice* NewDeviceDialog(QWidget* parent, CEditProject& project) {
    auto device = std::make_unique<CRSDevice>();
    device->name = project.model.NewDeviceName();
    device->guid = NewGuidText();
    CDlgRSDevice dialog(parent, project.model, *device, nullptr);
    dialog.SetServerSelect(ServerSelection());
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    // A directory taken over with its point table keeps it: the table is read when the device is
    // opened. Otherwise the device starts with an empty table, to be written at the next save
    // (it also holds the advanced settings).
    std::error_code ec;
    const bool has_table =
        std::filesystem::exists(JoinPath(device->directory, kPointTableFile), ec);
    device->loaded = !has_table;
    CRSDevice* added = project.model.AddDevice(std::move(device));
    added->SetDirty(!has_table);
    project.model.MarkModified();
    WriteDeviceInfo(parent, *added);
    return added;
}

bool EditDeviceDialog(QWidget* parent, CEditProject& project, CRSDevice& device) {
    // Some settings live only in the point table: it is read first, so that reading it later
    // does not undo this edit, and the edit is saved with it.
    LoadEditPointTable(project, device);
    CRSDevice copy;
    copy.CopySettingsFrom(device);
    copy.name = device.name;
    copy.path = device.path;
    copy.directory = device.directory;
    CDlgRSDevice dialog(parent, project.model, copy, &device);
    dialog.SetServerSelect(ServerSelection());
    if (dialog.exec() != QDialog::Accepted) return false;
    device.CopySettingsFrom(copy);
    device.name = copy.name;  // the directory keeps its name
    device.SetDirty(true);
    project.model.MarkModified();
    WriteDeviceInfo(parent, device);
    return true;
}

CRSGroup* NewGroupDialog(QWidget* parent, CEditProject& project, CRSDevice& device) {
    LoadEditPointTable(project, device);
    std::unique_ptr<IBaseGroup> group = device.NewGroup();
    group->name = device.NewGroupName();
    CDlgRSGroup dialog(parent, device, *group, nullptr);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    auto* added = static_cast<CRSGroup*>(device.AddGroup(std::move(group)));
    device.SetDirty(true);
    return added;
}

bool EditGroupDialog(QWidget* parent, CRSGroup& group) {
    CRSDevice& device = DeviceOf(group);
    CDlgRSGroup dialog(parent, device, group, &group);
    if (dialog.exec() != QDialog::Accepted) return false;
    device.SetDirty(true);
    return true;
}

CRSTag* NewTagDialog(QWidget* parent, CRSGroup& group) {
    std::unique_ptr<IBaseTag> tag = group.NewTag();
    tag->name = group.NewTagName();
    CDlgRSTag dialog(parent, group, *tag, nullptr);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    auto* added = static_cast<CRSTag*>(group.AddTag(std::move(tag)));
    group.RebuildNameIndex();
    DeviceOf(group).SetDirty(true);
    return added;
}

bool EditTagDialog(QWidget* parent, CRSTag& tag) {
    auto& group = *static_cast<CRSGroup*>(tag.owner);
    CDlgRSTag dialog(parent, group, tag, &tag);
    if (dialog.exec() != QDialog::Accepted) return false;
    group.RebuildNameIndex();
    DeviceOf(group).SetDirty(true);
    return true;
}

}  // namespace kestrel
