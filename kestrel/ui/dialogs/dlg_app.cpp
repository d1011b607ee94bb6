#include "kestrel/ui/dialogs/dlg_app.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "kestrel/project/app_settings.h"
#include "kestrel/project/channel_access.h"
#include "kestrel/ui/dialogs/access_fields.h"
#include "kestrel/ui/dialogs/dialog_fields.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

CDlgApp::CDlgApp(CAppSettings& settings, QWidget* parent) : QDialog(parent), settings_(settings) {
    setWindowTitle(QTr("系统参数"));
    auto* layout = new QVBoxLayout(this);
    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel(QTr("桥接端口:"), this), 0, 0);
    port_ = new QLineEdit(this);
    port_->setObjectName("port");
    // A port the socket cannot take shows as 0, the server's "off".
    const int32_t stored = settings_.rm_port;
    port_->setText(QString::number(stored >= 0 && stored <= kMaxPortNumber ? stored : 0));
    fields->addWidget(port_, 0, 1);
    fields->addWidget(new QLabel(QTr("面向Plover或Tallis的服务端口."), this), 0, 2);
    layout->addLayout(fields);
    access_ = std::make_unique<CAccessFields>(*this, *layout, settings_.rm_access);

    auto* key_box = new QGroupBox(QTr("共享密钥"), this);
    auto* key_form = new QFormLayout(key_box);
    key_ = new QLineEdit(key_box);
    key_->setObjectName("key");
    key_->setEchoMode(QLineEdit::Password);
    key_->setPlaceholderText(settings_.rm_key.empty() ? QTr("无: 客户端登录不需要密钥")
                                                      : QTr("已设置: 输入新密钥以替换"));
    key_form->addRow(QTr("新密钥:"), key_);
    clear_key_ = new QCheckBox(QTr("删除密钥"), key_box);
    clear_key_->setObjectName("clear_key");
    clear_key_->setEnabled(!settings_.rm_key.empty());
    key_form->addRow(clear_key_);
    layout->addWidget(key_box);
    layout->addWidget(MakeOkCancel(*this, "确定", "取消"));
}

CDlgApp::~CDlgApp() = default;

void CDlgApp::accept() {
    // Compared with the stored value, not the shown one: confirming the 0 shown for a port out
    // of range stores it, so the file and the running server agree again.
    ChannelAccess access = settings_.rm_access;
    if (!access_->Take(access)) return;
    const int32_t port = PortFromText(port_->text());
    if (port != settings_.rm_port) {
        settings_.rm_port = port;
        settings_.changed = true;
    }
    if (!(access == settings_.rm_access)) {
        settings_.rm_access = access;
        settings_.changed = true;
    }
    // A typed key wins over the box; saving keeps it protected on disk.
    const std::string typed = StdText(key_->text());
    if (!typed.empty()) {
        settings_.rm_key = typed;
        settings_.changed = true;
    } else if (clear_key_->isChecked() && !settings_.rm_key.empty()) {
        settings_.rm_key.clear();
        settings_.changed = true;
    }
    QDialog::accept();
}

}  // namespace kestrel
