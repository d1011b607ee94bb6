/*
 * Edits a tag's name, description, active and writable flags and its Modbus mapping, and writes
 * them to `tag` only after CheckTagDialog passes. The function combo holds codes 1..4 at indexes
 * 0..3. The format combo holds one entry per encoding code, so its index equals the code.
 * UpdateModbusFields runs once at construction and again on each change of either combo,
 * relabelling and enabling the extra field. accept gathers the inputs, checks them against the
 * group, and then restores a function code that the combo could not show.
 */
#include "kestrel/ui/device_dialogs/tag_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <string>

#include "kestrel/channels/modbus/mb_encoding.h"
#include "kestrel/project/settings_checks.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/device_dialogs/dialog_form.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

// The Modbus areas in function code order (codes 1..4).
constexpr const char* kFunctionTexts[] = {"01 线圈", "02 离散输入", "03 保持寄存器",
                                          "04 输入寄存器"};
constexpr int kFunctionCount = 4;

// Indexes 0 and 1 stand for function codes 1 and 2.
bool IsBitArea(int function_index) {
    return function_index == 0 || function_index == 1;  // coils and discrete inputs
}

// True for every encoding from kEncText through kEncTextSwapped; for these the extra field is
// labelled as a register count.
bool UsesRegisterCount(int format) {
    return format >= kEncText && format <= kEncTextSwapped;
}

}  // namespace

CDlgRSTag::CDlgRSTag(QWidget* parent, const CRSGroup& group, IBaseTag& tag, const IBaseTag* editing)
    : QDialog(parent), group_(group), tag_(tag), editing_(editing) {
    setWindowTitle(QTr("OPC标签"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    name_ = NewLineEdit(this, "name", tag.name);
    description_ = NewLineEdit(this, "description", tag.description);
    form->addRow(QTr("名称:"), name_);
    form->addRow(QTr("描述:"), description_);
    active_ = new QCheckBox(QTr("激活"), this);
    active_->setObjectName("active");
    active_->setChecked((tag.flags & kTagActive) != 0);
    writable_ = new QCheckBox(QTr("可写"), this);
    writable_->setObjectName("writable");
    writable_->setChecked((tag.flags & kTagWritable) != 0);
    auto* flags = new QHBoxLayout;
    flags->addWidget(active_);
    flags->addWidget(writable_);
    flags->addStretch();
    form->addRow(flags);

    const ModbusMapping& m = tag.modbus;
    function_ = new QComboBox(this);
    function_->setObjectName("function");
    for (const char* text : kFunctionTexts) function_->addItem(QTr(text));
    // A code outside 1..4 selects nothing and is kept as it is.
    function_->setCurrentIndex(m.function >= 1 && m.function <= kFunctionCount ? m.function - 1
                                                                               : -1);
    address_ = NewLineEdit(this, "address", std::to_string(m.address));
    format_ = new QComboBox(this);
    format_->setObjectName("format");
    for (uint16_t code = 0; code < kEncodingCount; ++code)
        format_->addItem(QTr(EncodingLabel(code)));
    // An encoding code at or above kEncodingCount falls back to index 0, so accepting writes 0. A
    // tag stored with format 30 comes back with format 0.
    format_->setCurrentIndex(m.format < kEncodingCount ? m.format : 0);
    bit_offset_label_ = new QLabel(QTr("位偏移/长度:"), this);
    bit_offset_label_->setObjectName("bit_offset_label");
    bit_offset_ = NewLineEdit(this, "bit_offset", std::to_string(m.bit_offset));
    unit_ = NewLineEdit(this, "unit", std::to_string(m.unit));
    form->addRow(QTr("功能码:"), function_);
    form->addRow(QTr("地址:"), address_);
    form->addRow(QTr("数据格式:"), format_);
    form->addRow(bit_offset_label_, bit_offset_);
    form->addRow(QTr("设备地址:"), unit_);
    layout->addLayout(form);
    AddOkCancel(*this, *layout);

    connect(function_, &QComboBox::currentIndexChanged, this, &CDlgRSTag::UpdateModbusFields);
    connect(format_, &QComboBox::currentIndexChanged, this, &CDlgRSTag::UpdateModbusFields);
    // Called once here so that the label and the enabled states match the loaded tag before any
    // signal fires.
    UpdateModbusFields();
}

void CDlgRSTag::UpdateModbusFields() {
    const int format = format_->currentIndex();
    const bool bit_area = IsBitArea(function_->currentIndex());
    // Only the bit encoding and the register-count encodings use the extra field; every other
    // encoding leaves it disabled.
    const bool counted = format == kEncBit || UsesRegisterCount(format);
    if (format == kEncBit) {
        bit_offset_label_->setText(QTr("位偏移:"));
    } else if (UsesRegisterCount(format)) {
        bit_offset_label_->setText(QTr("寄存器数量:"));
    } else {
        bit_offset_label_->setText(QTr("Bitof:"));
    }
    // In the bit areas (coils and discrete inputs), both the format and the extra field are
    // disabled whatever encoding is chosen. For example, function index 1 with format 20 turns
    // both off.
    format_->setEnabled(!bit_area);
    bit_offset_->setEnabled(!bit_area && counted);
}

void CDlgRSTag::accept() {
    TagDialogInput in;
    in.name = TextOf(name_);
    in.description = TextOf(description_);
    in.active = active_->isChecked();
    in.writable = writable_->isChecked();
    in.function = function_->currentIndex();
    in.format = format_->currentIndex();
    in.address = TextOf(address_);
    in.bit_offset = TextOf(bit_offset_);
    in.unit = TextOf(unit_);
    if (!PassedOrShown(this, CheckTagDialog(in, group_, editing_))) return;
    // A function code outside 1..4 shows as combo index -1 and reaches ApplyTagDialog as -1. The
    // saved code is put back afterwards, so a tag with function 0 keeps 0.
    const uint16_t kept_function = tag_.modbus.function;
    ApplyTagDialog(in, tag_);
    if (in.function < 0) tag_.modbus.function = kept_function;
    QDialog::accept();
}

}  // namespace kestrel
