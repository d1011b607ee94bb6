#include "kestrel/ui/dialogs/dlg_app.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "kestrel/project/app_settings.h"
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
    layout->addWidget(MakeOkCancel(*this, "确定", "取消"));
}

void CDlgApp::accept() {
    // Compared with the stored value, not the shown one: confirming the 0 shown for a port out
    // of range stores it, so the file and the running server agree again.
    const int32_t port = PortFromText(port_->text());
    if (port != settings_.rm_port) {
        settings_.rm_port = port;
        settings_.changed = true;
    }
    QDialog::accept();
}

}  // namespace kestrel
