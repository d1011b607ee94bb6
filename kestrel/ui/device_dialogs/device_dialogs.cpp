/*
 * Opens the device, group and tag dialogs and passes their results to the edit commands. The
 * server selection and endpoint discovery are kept in function-local statics, set by the Set
 * functions and handed to each device dialog opened afterwards. A new object is built with its
 * defaults outside the model and added only on OK. An existing device is edited on a copy and then
 * taken over with UpdateDevice, while group and tag dialogs edit their object in place and report
 * the change afterwards.
 */
#include "kestrel/ui/device_dialogs/device_dialogs.h"

#include <memory>

#include "common/guid.h"
#include "kestrel/project/edit_commands.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/device_dialogs/device_dlg.h"
#include "kestrel/ui/device_dialogs/group_dlg.h"
#include "kestrel/ui/device_dialogs/tag_dlg.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

// Built on first use and empty until SetServerSelection assigns one, so the device dialogs keep
// their select buttons disabled until then.
ServerSelect& ServerSelection() {
    static ServerSelect select;
    return select;
}

EndpointDiscovery& Discovery() {
    static EndpointDiscovery discovery;
    return discovery;
}

void ShowInfoResult(QWidget* parent, int result, const CRSDevice& device) {
    // A result of 0 means the device's files were written; any other value shows the notice naming
    // the device directory.
    if (result == 0) return;
    ShowNotice(parent, QTr("设备配置文件写入失败!") + "\n" + QText(device.directory), true);
}

// The cast relies on a group's owner being its device.
CRSDevice& DeviceOf(const IBaseGroup& group) {
    return *static_cast<CRSDevice*>(group.owner);
}

}  // namespace

void SetServerSelection(ServerSelect select) {
    ServerSelection() = std::move(select);
}

void SetEndpointDiscovery(EndpointDiscovery discovery) {
    Discovery() = std::move(discovery);
}

CRSDevice* NewDeviceDialog(QWidget* parent, CEditProject& project) {
    auto device = std::make_unique<CRSDevice>();
    device->name = project.model.NewDeviceName();
    device->guid = NewGuidText();
    // A null `editing` tells the dialog the device is new, so its path follows the name.
    CDlgRSDevice dialog(parent, project.model, *device, nullptr);
    dialog.SetServerSelect(ServerSelection());
    dialog.SetEndpointDiscovery(Discovery());
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    int info_result = 0;
    // AddNewDevice reports the result of writing the device's files through info_result.
    CRSDevice* added = AddNewDevice(project, std::move(device), info_result);
    ShowInfoResult(parent, info_result, *added);
    return added;
}

bool EditDeviceDialog(QWidget* parent, CEditProject& project, CRSDevice& device) {
    // Some settings live only in the point table: it is read first, so that reading it later
    // does not undo this edit, and the edit is saved with it.
    EnsurePointTable(project, device);
    // The copy takes the settings plus name, path and directory, so the dialog shows the device as
    // it is without touching it before OK.
    CRSDevice copy;
    copy.CopySettingsFrom(device);
    copy.name = device.name;
    copy.path = device.path;
    copy.directory = device.directory;
    // The original goes in as `editing`, so the path stays fixed and the checks know which device
    // is being edited.
    CDlgRSDevice dialog(parent, project.model, copy, &device);
    dialog.SetServerSelect(ServerSelection());
    dialog.SetEndpointDiscovery(Discovery());
    if (dialog.exec() != QDialog::Accepted) return false;
    ShowInfoResult(parent, UpdateDevice(project, device, copy), device);
    return true;
}

CRSGroup* NewGroupDialog(QWidget* parent, CEditProject& project, CRSDevice& device) {
    // As for an edited device, the point table is read before anything is added to it.
    EnsurePointTable(project, device);
    std::unique_ptr<IBaseGroup> group = device.NewGroup();
    group->name = device.NewGroupName();
    CDlgRSGroup dialog(parent, device, *group, nullptr);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    // On OK the group moves into the device through AddGroup; on Cancel it is destroyed with the
    // unique_ptr.
    return AddGroup(device, std::move(group));
}

bool EditGroupDialog(QWidget* parent, CRSGroup& group) {
    CRSDevice& device = DeviceOf(group);
    // The group itself is both edited and passed as `editing`; GroupChanged follows only an OK.
    CDlgRSGroup dialog(parent, device, group, &group);
    if (dialog.exec() != QDialog::Accepted) return false;
    GroupChanged(group);
    return true;
}

CRSTag* NewTagDialog(QWidget* parent, CRSGroup& group) {
    std::unique_ptr<IBaseTag> tag = group.NewTag();
    tag->name = group.NewTagName();
    CDlgRSTag dialog(parent, group, *tag, nullptr);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    // Like the group, the tag stays outside the model until OK and is then moved in by AddTag.
    return AddTag(group, std::move(tag));
}

bool EditTagDialog(QWidget* parent, CRSTag& tag) {
    auto& group = *static_cast<CRSGroup*>(tag.owner);
    CDlgRSTag dialog(parent, group, tag, &tag);
    if (dialog.exec() != QDialog::Accepted) return false;
    TagChanged(tag);
    return true;
}

}  // namespace kestrel
