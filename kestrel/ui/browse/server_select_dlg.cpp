/*
 * Lets the user pick an OPC server for a device from the list held in the shared
 * COPCServerInfoMgr, along with the node and account fields used to query it. The constructor
 * builds the form and the list, then calls Fill, which copies the manager's entries into shown_ so
 * that list row i is shown_[i]. Refresh sends the trimmed fields as a ServerListRequest, waits for
 * the job and refills the list. Double click, the context menu's "选择" and OK all end in Choose,
 * which stores the selection and the fields and then accepts.
 */
#include "kestrel/ui/browse/server_select_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "kestrel/ui/browse/background_job.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {
// Width in pixels of the ProgID column, the first header section.
constexpr int kProgIdColumnWidth = 200;
}

CDlgRSServerSelect::CDlgRSServerSelect(int kind, COPCServerInfoMgr& servers,
                                       const ServerSelectFields& initial, CWaitWnd* wait,
                                       QWidget* parent)
    : QDialog(parent), kind_(kind), servers_(servers), wait_(wait), fields_(initial) {
    setWindowTitle(QTr("OPC服务器选择"));
    resize(640, 420);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    node_ = new QLineEdit(QText(initial.node), this);
    form->addRow(QTr("网络节点:"), node_);
    diff_user_ = new QCheckBox(QTr("非相同用户的远程OPC服务器"), this);
    diff_user_->setChecked(initial.diff_user);
    form->addRow(diff_user_);
    account_ = new QLineEdit(QText(initial.account), this);
    form->addRow(QTr("系统帐号:"), account_);
    password_ = new QLineEdit(QText(initial.password), this);
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(QTr("登录密码:"), password_);
    layout->addLayout(form);

    // Rows are flat and selected one at a time, so a row index maps directly into shown_.
    list_ = new QTreeWidget(this);
    list_->setRootIsDecorated(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHeaderLabels({QStringLiteral("ProgID"), QTr("描述"), QStringLiteral("ClassID")});
    list_->header()->resizeSection(0, kProgIdColumnWidth);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(list_, 1);

    auto* buttons = new QDialogButtonBox(this);
    auto* refresh = buttons->addButton(QTr("刷新列表"), QDialogButtonBox::ActionRole);
    ok_ = buttons->addButton(QDialogButtonBox::Ok);
    ok_->setText(QTr("确定"));
    buttons->addButton(QDialogButtonBox::Cancel)->setText(QTr("取消"));
    layout->addWidget(buttons);

    // The account fields are open exactly while another user is asked for.
    auto follow_flag = [this] {
        account_->setEnabled(diff_user_->isChecked());
        password_->setEnabled(diff_user_->isChecked());
    };
    // Applied once before connecting, so the initial diff_user value already sets the enabled
    // state.
    follow_flag();
    connect(diff_user_, &QCheckBox::toggled, this, follow_flag);
    connect(refresh, &QPushButton::clicked, this, &CDlgRSServerSelect::Refresh);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A double click or the context menu was the only way to take a server: "确定" takes the
    // selected row as well.
    connect(buttons, &QDialogButtonBox::accepted, this,
            [this] { Choose(list_->indexOfTopLevelItem(list_->currentItem())); });
    // OK stays disabled until a row is selected; Fill disables it again whenever the list is
    // rebuilt.
    connect(list_, &QTreeWidget::itemSelectionChanged, this,
            [this] { ok_->setEnabled(!list_->selectedItems().isEmpty()); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { Choose(list_->indexOfTopLevelItem(item)); });
    connect(list_, &QWidget::customContextMenuRequested, this, &CDlgRSServerSelect::ShowMenu);
    Fill();
}

// All four values are trimmed, the password included, and are read from the widgets as they stand
// when called.
ServerSelectFields CDlgRSServerSelect::ReadFields() const {
    ServerSelectFields f;
    f.node = StdText(node_->text().trimmed());
    f.diff_user = diff_user_->isChecked();
    f.account = StdText(account_->text().trimmed());
    f.password = StdText(password_->text().trimmed());
    return f;
}

// shown_ is a copy of the manager's entries, and rows are created in the same order, which keeps
// row indexes valid for Choose.
void CDlgRSServerSelect::Fill() {
    list_->clear();
    ok_->setEnabled(false);
    shown_ = servers_.Entries();
    for (const COPCServerInfo& info : shown_) {
        new QTreeWidgetItem(list_,
                            {QText(info.progid), QText(info.description), QText(info.clsid_text)});
    }
}

// The list is cleared before waiting so that stale rows can't be chosen during the refresh; Fill
// runs afterwards with whatever the manager then holds.
void CDlgRSServerSelect::Refresh() {
    ServerListRequest request;
    const ServerSelectFields f = ReadFields();
    request.kind = kind_;
    request.node = f.node;
    request.diff_user = f.diff_user;
    request.account = f.account;
    request.password = f.password;
    list_->clear();
    // The progress window is optional; with a null wait_ the refresh runs with no progress
    // display.
    if (wait_) wait_->ShowProgress(true);
    AwaitJob(start_server_list_refresh(servers_, request));
    if (wait_) wait_->ShowProgress(false);
    Fill();
}

void CDlgRSServerSelect::Choose(int row) {
    // An index of -1 (no current item) or one beyond shown_ leaves the dialog open and unchanged.
    if (row < 0 || static_cast<size_t>(row) >= shown_.size()) return;
    selection_ = shown_[static_cast<size_t>(row)];
    fields_ = ReadFields();
    accept();
}

void CDlgRSServerSelect::ShowMenu(const QPoint& at) {
    QTreeWidgetItem* item = list_->itemAt(at);
    // Only a right click on the selected row opens the menu; clicks on empty space or other rows
    // do nothing.
    if (!item || !item->isSelected()) return;
    QMenu menu(this);
    const int row = list_->indexOfTopLevelItem(item);
    menu.addAction(QTr("选择"), this, [this, row] { Choose(row); });
    menu.exec(list_->viewport()->mapToGlobal(at));
}

}  // namespace kestrel
