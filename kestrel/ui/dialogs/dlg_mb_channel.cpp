/*
 * Edits the Modbus TCP channel's switch, port and bind address: the constructor fills the fields
 * from the settings, UpdateEnabling greys port and address while the switch is off, and accept
 * writes all three back only after the access fields are accepted, so Cancel changes nothing.
 */
#include "kestrel/ui/dialogs/dlg_mb_channel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "kestrel/project/channel_settings.h"
#include "kestrel/ui/dialogs/access_fields.h"
#include "kestrel/ui/dialogs/dialog_fields.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

CDlgMBChannel::CDlgMBChannel(ChannelSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    setWindowTitle(QTr("ModbusTCP服务"));
    auto* layout = new QVBoxLayout(this);
    enabled_ = new QCheckBox(QTr("激活"), this);
    enabled_->setObjectName("enabled");
    // settings_.enabled() gives the box its starting state; accept writes the box back as the
    // kChannelEnabled bit.
    enabled_->setChecked(settings_.enabled());
    layout->addWidget(enabled_);
    auto* form = new QFormLayout;
    port_ = new QLineEdit(QString::number(settings_.port), this);
    port_->setObjectName("port");
    form->addRow(QTr("端口:"), port_);
    address_ = new QLineEdit(QText(settings_.bind_address), this);
    address_->setObjectName("address");
    form->addRow(QTr("本机地址:"), address_);
    layout->addLayout(form);
    access_ = std::make_unique<CAccessFields>(*this, *layout, settings_.access);
    layout->addWidget(MakeOkCancel(*this, "确定", "取消"));
    connect(enabled_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
    // Run once so the greyed state matches the loaded switch.
    UpdateEnabling();
}

void CDlgMBChannel::UpdateEnabling() {
    port_->setEnabled(enabled_->isChecked());
    address_->setEnabled(enabled_->isChecked());
}

CDlgMBChannel::~CDlgMBChannel() = default;

void CDlgMBChannel::accept() {
    if (!access_->Take(settings_.access)) return;  // the dialog stays open on a bad list
    // Only bit 0 is this dialog's; the other bits of the flags are kept as loaded.
    settings_.cflg = WithBit(settings_.cflg, kChannelEnabled, enabled_->isChecked());
    // Port and address are stored even while greyed.
    settings_.port = DecimalFromText(port_->text());
    settings_.bind_address = StdText(address_->text().trimmed());
    QDialog::accept();
}

}  // namespace kestrel
