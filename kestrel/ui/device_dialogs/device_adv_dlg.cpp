/*
 * Builds the advanced-settings dialog of a device from its current values and, on OK, reads every
 * field back into an AdvancedDialogInput. ApplyAdvancedDialog then takes that input over onto the
 * same device object the dialog was opened with. Numbers travel as text in both directions and the
 * combo boxes as indices. The process-name field is enabled only while the wait-for-process box is
 * checked.
 */
#include "kestrel/ui/device_dialogs/device_adv_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <string>

#include "kestrel/project/settings_checks.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/device_dialogs/dialog_form.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

// Items are added in list order, so each text's index is its position in `texts`, which is what
// accept reads back through currentIndex.
QComboBox* NewCombo(QWidget* parent, const char* name, std::initializer_list<const char*> texts,
                    int current) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    for (const char* text : texts) combo->addItem(QTr(text));
    combo->setCurrentIndex(current);
    return combo;
}

}  // namespace

CDlgRSDeviceAdv::CDlgRSDeviceAdv(QWidget* parent, CRSDevice& device)
    : QDialog(parent), device_(device) {
    setWindowTitle(QTr("高级设置"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    delay_load_ = NewLineEdit(this, "delay_load", std::to_string(device.delay_load));
    reload_wait_ = NewLineEdit(this, "reload_wait", std::to_string(device.reload_wait));
    form->addRow(QTr("延时加载:"), delay_load_);
    form->addRow(QTr("重新加载:"), reload_wait_);
    wait_process_ = new QCheckBox(QTr("等待本地Server程序运行成功"), this);
    wait_process_->setObjectName("wait_process");
    // Only bit 0 of wait_process drives the box.
    wait_process_->setChecked((device.wait_process & 1) != 0);
    form->addRow(wait_process_);
    process_name_ = NewLineEdit(this, "process_name", device.process_name);
    form->addRow(QTr("进程名称:"), process_name_);
    fault_detect_ = NewCombo(this, "fault_detect", {"Data Recv Timeout", "Get Server Status"},
                             device.fault_detect == 0 ? 0 : 1);
    form->addRow(QTr("故障检测:"), fault_detect_);
    fault_action_ = NewCombo(
        this, "fault_action",
        {"None", "Keep the last data, Set quality to bad", "Set data to zero, Set quality to bad"},
        ShownFaultAction(device));
    form->addRow(QTr("故障处理:"), fault_action_);
    fault_timeout_ = NewLineEdit(this, "fault_timeout", std::to_string(device.fault_timeout));
    form->addRow(QTr("超时参数:"), fault_timeout_);
    add_one_by_one_ = new QCheckBox(QTr("逐个标签创建. (某些Server不支持批量)"), this);
    add_one_by_one_->setObjectName("add_one_by_one");
    add_one_by_one_->setChecked((device.flag & kDeviceAddOneByOne) != 0);
    form->addRow(add_one_by_one_);
    layout->addLayout(form);
    AddOkCancel(*this, *layout);

    connect(wait_process_, &QCheckBox::toggled, process_name_, &QLineEdit::setEnabled);
    // toggled fires only on a change, so the starting state is set once by hand after connecting.
    process_name_->setEnabled(wait_process_->isChecked());
}

void CDlgRSDeviceAdv::accept() {
    AdvancedDialogInput in;
    in.delay_load = TextOf(delay_load_);
    in.reload_wait = TextOf(reload_wait_);
    in.fault_timeout = TextOf(fault_timeout_);
    in.process_name = TextOf(process_name_);
    in.wait_process = wait_process_->isChecked();
    in.fault_detect = fault_detect_->currentIndex();
    in.fault_action = fault_action_->currentIndex();
    in.add_one_by_one = add_one_by_one_->isChecked();
    // accept has no early return, so the dialog always closes with OK once the input is applied.
    ApplyAdvancedDialog(in, device_);
    QDialog::accept();
}

}  // namespace kestrel
