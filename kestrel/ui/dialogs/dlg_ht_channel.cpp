#include "kestrel/ui/dialogs/dlg_ht_channel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/ui/dialogs/access_fields.h"
#include "kestrel/ui/dialogs/dialog_fields.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

CDlgHTChannel::CDlgHTChannel(ChannelSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    setWindowTitle(QTr("HTTP服务"));
    auto* layout = new QVBoxLayout(this);
    server_ = new QCheckBox(QTr("本机做服务端"), this);
    server_->setObjectName("server");
    server_->setChecked((settings_.pflg & kHttpServerMode) != 0);
    layout->addWidget(server_);
    auto* server_form = new QFormLayout;
    port_ = new QLineEdit(QString::number(settings_.port), this);
    port_->setObjectName("port");
    server_form->addRow(QTr("端口:"), port_);
    address_ = new QLineEdit(QText(settings_.listen_address), this);
    address_->setObjectName("address");
    server_form->addRow(QTr("本机地址:"), address_);
    layout->addLayout(server_form);
    push_ = new QCheckBox(QTr("本机做客户端, 过程数据向服务端URL主动推送"), this);
    push_->setObjectName("push");
    push_->setChecked((settings_.pflg & kHttpPushMode) != 0);
    layout->addWidget(push_);
    auto* push_form = new QFormLayout;
    url_ = new QLineEdit(QText(settings_.url), this);
    url_->setObjectName("url");
    push_form->addRow(QTr("URL:"), url_);
    layout->addLayout(push_form);
    access_ = std::make_unique<CAccessFields>(*this, *layout, settings_.access);
    layout->addWidget(MakeOkCancel(*this, "确定", "取消"));
    connect(server_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
    connect(push_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
    UpdateEnabling();
}

void CDlgHTChannel::UpdateEnabling() {
    port_->setEnabled(server_->isChecked());
    address_->setEnabled(server_->isChecked());
    url_->setEnabled(push_->isChecked());
}

CDlgHTChannel::~CDlgHTChannel() = default;

void CDlgHTChannel::accept() {
    if (!access_->Take(settings_.access)) return;  // the dialog stays open on a bad list
    const bool server = server_->isChecked();
    const bool push = push_->isChecked();
    settings_.pflg = WithBit(WithBit(settings_.pflg, kHttpServerMode, server), kHttpPushMode, push);
    settings_.cflg = WithBit(settings_.cflg, kChannelEnabled, server || push);
    settings_.port = DecimalFromText(port_->text());
    settings_.listen_address = StdText(address_->text().trimmed());
    settings_.url = StdText(url_->text().trimmed());
    QDialog::accept();
}

}  // namespace kestrel
