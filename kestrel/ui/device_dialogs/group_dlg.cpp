/*
 * Shows an OPC group's numbers and flags in a form and writes them back only after the check
 * passes. The constructor fills each field from `group`. Each flag bit gets a check box, except
 * the sync preference, which is a two-entry combo. accept gathers the raw texts and states into a
 * GroupDialogInput and hands them to CheckGroupDialog with the device and the edited group. Only
 * on a pass does ApplyGroupDialog write the group, and then the dialog closes.
 */
#include "kestrel/ui/device_dialogs/group_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <string>

#include "common/format.h"
#include "kestrel/project/settings_checks.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/device_dialogs/dialog_form.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

// The box is checked when `bit` is set in `flags`. For example, flags 0x5 with bit 0x4 gives a
// checked box, and with bit 0x2 an unchecked one.
QCheckBox* NewFlagBox(QWidget* parent, const char* name, const char* text, int32_t flags,
                      int32_t bit) {
    auto* box = new QCheckBox(QTr(text), parent);
    box->setObjectName(name);
    box->setChecked((flags & bit) != 0);
    return box;
}

}  // namespace

CDlgRSGroup::CDlgRSGroup(QWidget* parent, const CRSDevice& device, IBaseGroup& group,
                         const IBaseGroup* editing)
    : QDialog(parent), device_(device), group_(group), editing_(editing) {
    setWindowTitle(QTr("OPC数据组"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    name_ = NewLineEdit(this, "name", group.name);
    description_ = NewLineEdit(this, "description", group.description);
    update_rate_ = NewLineEdit(this, "update_rate", std::to_string(group.update_rate));
    // Shows two decimals, so a deadband of 2.5 reads "2.50" and 0 reads "0.00".
    deadband_ = NewLineEdit(this, "deadband", FormatText("%.2f", group.deadband));
    time_bias_ = NewLineEdit(this, "time_bias", std::to_string(group.time_bias));
    gi_period_ = NewLineEdit(this, "gi_period", std::to_string(group.gi_period));
    form->addRow(QTr("名称:"), name_);
    form->addRow(QTr("描述:"), description_);
    form->addRow(QTr("刷新周期:"), update_rate_);
    form->addRow(QTr("变化死区:"), deadband_);
    form->addRow(QTr("时区偏移:"), time_bias_);
    form->addRow(QTr("总召周期:"), gi_period_);

    const int32_t flags = group.group_flags;
    notify_active_ = NewFlagBox(this, "notify_active", "变化通知(激活)", flags, kGroupNotifyActive);
    good_only_ =
        NewFlagBox(this, "good_only", "只采集质量戳为GOOD(192)的数据", flags, kGroupGoodOnly);
    prefer_sync_ = new QComboBox(this);
    prefer_sync_->setObjectName("prefer_sync");
    prefer_sync_->addItem(QTr("优先使用异步接口"));
    prefer_sync_->addItem(QTr("优先使用同步接口"));
    // Index 1 is the synchronous entry, matching the order in which the two items were added just
    // above.
    prefer_sync_->setCurrentIndex((flags & kGroupPreferSync) != 0 ? 1 : 0);
    gi_from_device_ =
        NewFlagBox(this, "gi_from_device", "同步总召读取直接设备数据. ", flags, kGroupGiFromDevice);
    gi_auto_ = NewFlagBox(this, "gi_auto", "总召自动优化, 启动后间隔10秒执行3次总召.", flags,
                          kGroupGiAuto);
    form->addRow(notify_active_);
    form->addRow(good_only_);
    form->addRow(prefer_sync_);
    form->addRow(gi_from_device_);
    form->addRow(gi_auto_);
    layout->addLayout(form);
    AddOkCancel(*this, *layout);
}

void CDlgRSGroup::accept() {
    // The numbers go in as the typed text. Parsing and range checks happen in CheckGroupDialog, so
    // a refused input leaves `group` untouched.
    GroupDialogInput in;
    in.name = TextOf(name_);
    in.description = TextOf(description_);
    in.update_rate = TextOf(update_rate_);
    in.deadband = TextOf(deadband_);
    in.time_bias = TextOf(time_bias_);
    in.gi_period = TextOf(gi_period_);
    in.notify_active = notify_active_->isChecked();
    in.good_only = good_only_->isChecked();
    in.prefer_sync = prefer_sync_->currentIndex();
    in.gi_from_device = gi_from_device_->isChecked();
    in.gi_auto = gi_auto_->isChecked();
    // On refusal the notice is shown and the dialog stays open with the user's input still in
    // place.
    if (!PassedOrShown(this, CheckGroupDialog(in, device_, editing_))) return;
    ApplyGroupDialog(in, group_);
    QDialog::accept();
}

}  // namespace kestrel
