/*
 * Edits an OPC UA server channel. The constructor fills the widgets from ChannelSettings and its
 * opcua part; the user table keeps each stored password hash hidden in its name cell, next to an
 * empty password field. accept checks the access fields and every user before it writes anything,
 * then stores all fields at once, so a refusal leaves the settings as loaded. Unlike the other
 * fields, the five limits fall back to defaults when below 1.
 */
#include "kestrel/ui/dialogs/dlg_ua_channel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "kestrel/project/channel_settings.h"
#include "kestrel/project/secret_hash.h"
#include "kestrel/ui/dialogs/access_fields.h"
#include "kestrel/ui/dialogs/dialog_fields.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

constexpr int kNameColumn = 0;
constexpr int kPasswordColumn = 1;
// Item data role on a name cell that holds the user's stored hash, never shown in the table.
constexpr int kStoredHashRole = Qt::UserRole;

// Makes a check box with `owner` as parent, adds it to `layout` and gives it its object name and
// starting state.
QCheckBox* AddCheck(QWidget& owner, QLayout& layout, const char* text, const char* name,
                    bool checked) {
    auto* box = new QCheckBox(QTr(text), &owner);
    box->setObjectName(name);
    box->setChecked(checked);
    layout.addWidget(box);
    return box;
}

// A limit below 1 would let nothing in; the stored default serves instead.
int32_t LimitFromText(const QString& text, int32_t fallback) {
    // For example, "0" gives `fallback` and "5" gives 5.
    const int32_t n = DecimalFromText(text);
    return n >= 1 ? n : fallback;
}

}  // namespace

CDlgUAChannel::CDlgUAChannel(ChannelSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    const OpcUaChannelSettings& ua = settings_.opcua;
    setWindowTitle(QTr("OPC UA服务"));
    auto* layout = new QVBoxLayout(this);
    enabled_ = AddCheck(*this, *layout, "开启OPC UA服务", "enabled", settings_.enabled());

    auto* where = new QFormLayout;
    port_ = AddFormLine(*this, *where, "端口:", "port", QString::number(settings_.port));
    address_ = AddFormLine(*this, *where, "本机地址:", "address", QText(settings_.listen_address));
    address_->setPlaceholderText(QTr("空: 所有地址"));
    path_ = AddFormLine(*this, *where, "端点路径:", "path", QText(ua.endpoint_path));
    layout->addLayout(where);

    auto* security = new QGroupBox(QTr("安全策略"), this);
    auto* security_rows = new QVBoxLayout(security);
    // Each box mirrors one bit of ua.security; accept rebuilds the whole mask from the three
    // boxes.
    sign_ = AddCheck(*this, *security_rows, "Basic256Sha256 签名", "sign",
                     (ua.security & kUaOfferSign) != 0);
    encrypt_ = AddCheck(*this, *security_rows, "Basic256Sha256 签名并加密", "encrypt",
                        (ua.security & kUaOfferSignAndEncrypt) != 0);
    allow_none_ = AddCheck(*this, *security_rows, "允许无安全的端点 (None)", "allowNone",
                           (ua.security & kUaOfferNone) != 0);
    layout->addWidget(security);

    auto* login = new QGroupBox(QTr("登录"), this);
    auto* login_rows = new QVBoxLayout(login);
    anonymous_ = AddCheck(*this, *login_rows, "允许匿名登录", "anonymous", ua.anonymous);
    // Two columns: the name as an editable item and, in column 1, a password editor widget.
    users_ = new QTableWidget(0, 2, this);
    users_->setObjectName("users");
    users_->setHorizontalHeaderLabels({QTr("用户名"), QTr("新密码")});
    users_->horizontalHeader()->setStretchLastSection(true);
    users_->verticalHeader()->hide();
    users_->setMinimumHeight(110);
    login_rows->addWidget(users_);
    for (const UaUserEntry& user : ua.users)
        AddUserRow(QText(user.name), QText(user.password_hash));
    auto* user_buttons = new QHBoxLayout;
    auto* add = new QPushButton(QTr("添加用户"), this);
    add->setObjectName("addUser");
    auto* remove = new QPushButton(QTr("删除用户"), this);
    remove->setObjectName("removeUser");
    user_buttons->addWidget(add);
    user_buttons->addWidget(remove);
    user_buttons->addStretch(1);
    login_rows->addLayout(user_buttons);
    connect(add, &QPushButton::clicked, this, [this] {
        AddUserRow(QString(), QString());
        // A row left with a blank name is dropped on OK, so adding one and not filling it in
        // stores nothing.
        users_->setCurrentCell(users_->rowCount() - 1, kNameColumn);
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        // currentRow is -1 with no selection, which removes nothing.
        if (users_->currentRow() >= 0) users_->removeRow(users_->currentRow());
    });
    layout->addWidget(login);

    auto* more = new QFormLayout;
    trusted_ =
        AddFormLine(*this, *more, "信任的客户端证书目录:", "trusted", QText(ua.trusted_folder));
    trusted_->setPlaceholderText(QTr("空: 本机PKI目录"));
    max_sessions_ =
        AddFormLine(*this, *more, "最大会话数:", "maxSessions", QString::number(ua.max_sessions));
    max_subscriptions_ = AddFormLine(*this, *more, "每会话最大订阅数:", "maxSubscriptions",
                                     QString::number(ua.max_subscriptions_per_session));
    max_items_ = AddFormLine(*this, *more, "每订阅最大监视项数:", "maxItems",
                             QString::number(ua.max_monitored_items));
    max_queue_ = AddFormLine(*this, *more, "每订阅最大发布队列:", "maxQueue",
                             QString::number(ua.max_publish_queue));
    write_timeout_ = AddFormLine(*this, *more, "写入时限(毫秒):", "writeTimeout",
                                 QString::number(ua.write_timeout_ms));
    layout->addLayout(more);
    // Hidden at first; accept shows it with the name of a user who has no password, and the dialog
    // stays open.
    problem_ = new QLabel(this);
    problem_->setObjectName("problem");
    problem_->setStyleSheet(QStringLiteral("color: #b00000"));
    problem_->hide();
    layout->addWidget(problem_);
    access_ = std::make_unique<CAccessFields>(*this, *layout, settings_.access, true);
    layout->addWidget(MakeOkCancel(*this, "确定", "取消"));
}

// Every row is made here, so every row has a name item carrying the stored hash and a QLineEdit in
// the password column; PasswordAt relies on this. An empty stored hash marks a new user, whose
// field gets no placeholder.
void CDlgUAChannel::AddUserRow(const QString& name, const QString& stored_hash) {
    const int row = users_->rowCount();
    users_->insertRow(row);
    auto* name_item = new QTableWidgetItem(name);
    name_item->setData(kStoredHashRole, stored_hash);
    users_->setItem(row, kNameColumn, name_item);
    auto* password = new QLineEdit(users_);
    password->setObjectName(QStringLiteral("password%1").arg(row));
    password->setEchoMode(QLineEdit::Password);
    if (!stored_hash.isEmpty()) password->setPlaceholderText(QTr("空: 保持原密码"));
    users_->setCellWidget(row, kPasswordColumn, password);
}

QLineEdit* CDlgUAChannel::PasswordAt(int row) const {
    // The cast rests on AddUserRow putting a QLineEdit in this column of every row.
    return static_cast<QLineEdit*>(users_->cellWidget(row, kPasswordColumn));
}

CDlgUAChannel::~CDlgUAChannel() = default;

void CDlgUAChannel::accept() {
    ChannelAccess access;
    // The list goes into a local first and reaches settings_ only after every user passes, so a
    // user without a password leaves the stored access untouched.
    if (!access_->Take(access)) return;  // the dialog stays open on a bad list
    std::vector<UaUserEntry> users;
    for (int row = 0; row < users_->rowCount(); ++row) {
        const QTableWidgetItem* item = users_->item(row, kNameColumn);
        const QString name = item != nullptr ? item->text().trimmed() : QString();
        // Rows with a blank name are dropped even if a password was typed.
        if (name.isEmpty()) continue;
        const QString password = PasswordAt(row)->text();
        // The user starts with the stored hash and a typed password replaces it with a fresh hash:
        // an old user with an empty field keeps the old hash, while a new row with an empty field
        // has none and is refused.
        UaUserEntry user{StdText(name), StdText(item->data(kStoredHashRole).toString())};
        if (!password.isEmpty()) user.password_hash = HashSecret(StdText(password));
        // A user without a password could never log in; the dialog stays open to get one.
        if (user.password_hash.empty()) {
            problem_->setText(QTr("用户 %1 没有密码.").arg(name));
            problem_->show();
            return;
        }
        users.push_back(std::move(user));
    }
    settings_.access = std::move(access);
    OpcUaChannelSettings& ua = settings_.opcua;
    settings_.cflg = WithBit(settings_.cflg, kChannelEnabled, enabled_->isChecked());
    settings_.port = PortFromText(port_->text());
    settings_.listen_address = StdText(address_->text().trimmed());
    ua.endpoint_path = StdText(path_->text().trimmed());
    // The mask starts from 0, so only these three offers survive OK; sign and encrypt ticked with
    // None unticked gives kUaOfferSign and kUaOfferSignAndEncrypt.
    ua.security = WithBit(WithBit(WithBit(0, kUaOfferNone, allow_none_->isChecked()), kUaOfferSign,
                                  sign_->isChecked()),
                          kUaOfferSignAndEncrypt, encrypt_->isChecked());
    ua.anonymous = anonymous_->isChecked();
    ua.users = std::move(users);
    ua.trusted_folder = StdText(trusted_->text().trimmed());
    ua.max_sessions = LimitFromText(max_sessions_->text(), ua.kDefaultMaxSessions);
    ua.max_subscriptions_per_session =
        LimitFromText(max_subscriptions_->text(), ua.kDefaultMaxSubscriptionsPerSession);
    ua.max_monitored_items = LimitFromText(max_items_->text(), ua.kDefaultMaxMonitoredItems);
    ua.max_publish_queue = LimitFromText(max_queue_->text(), ua.kDefaultMaxPublishQueue);
    // The write time limit follows the same rule, so "0" ms gives kDefaultWriteTimeoutMs, not a
    // zero limit.
    ua.write_timeout_ms = LimitFromText(write_timeout_->text(), ua.kDefaultWriteTimeoutMs);
    QDialog::accept();
}

}  // namespace kestrel
