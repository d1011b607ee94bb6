/*
 * Edits one HTTP channel's ChannelSettings: the constructor fills the widgets from the settings,
 * and only accept writes them back, so Cancel leaves the settings as they were. Tokens are edited
 * on a private copy, tokens_, which NewToken and RemoveToken change and ShowTokens redraws into
 * the list, one row per entry in the same order. UpdateEnabling greys the server and push fields
 * according to the two boxes, but accept stores every field whether greyed or not.
 */
#include "kestrel/ui/dialogs/dlg_ht_channel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/http_token.h"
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
    // The server box mirrors the kHttpServerMode bit of pflg; the push box further down does the
    // same with kHttpPushMode.
    server_->setChecked((settings_.pflg & kHttpServerMode) != 0);
    layout->addWidget(server_);
    auto* server_form = new QFormLayout;
    port_ = new QLineEdit(QString::number(settings_.port), this);
    port_->setObjectName("port");
    server_form->addRow(QTr("端口:"), port_);
    address_ = new QLineEdit(QText(settings_.listen_address), this);
    address_->setObjectName("address");
    server_form->addRow(QTr("本机地址:"), address_);
    cert_ = new QLineEdit(QText(settings_.http.cert_file), this);
    cert_->setObjectName("cert");
    cert_->setPlaceholderText(QTr("空: 不使用TLS"));
    server_form->addRow(QTr("TLS证书文件(PEM):"), cert_);
    key_ = new QLineEdit(QText(settings_.http.key_file), this);
    key_->setObjectName("key");
    server_form->addRow(QTr("TLS私钥文件(PEM):"), key_);
    layout->addLayout(server_form);

    layout->addWidget(new QLabel(QTr("访问令牌 (无令牌: 不检查):"), this));
    token_list_ = new QListWidget(this);
    token_list_->setObjectName("tokens");
    token_list_->setMaximumHeight(100);
    layout->addWidget(token_list_);
    auto* token_row = new QHBoxLayout;
    token_name_ = new QLineEdit(this);
    token_name_->setObjectName("tokenName");
    token_name_->setPlaceholderText(QTr("令牌名称"));
    token_row->addWidget(token_name_);
    token_scope_ = new QComboBox(this);
    token_scope_->setObjectName("tokenScope");
    token_scope_->addItems({QTr("只读"), QTr("读和写")});
    token_row->addWidget(token_scope_);
    new_token_ = new QPushButton(QTr("新建令牌"), this);
    new_token_->setObjectName("newToken");
    token_row->addWidget(new_token_);
    remove_token_ = new QPushButton(QTr("删除令牌"), this);
    remove_token_->setObjectName("removeToken");
    token_row->addWidget(remove_token_);
    layout->addLayout(token_row);
    token_note_ = new QLabel(this);
    token_note_->setObjectName("tokenNote");
    layout->addWidget(token_note_);
    token_shown_ = new QLineEdit(this);
    token_shown_->setObjectName("tokenShown");
    token_shown_->setReadOnly(true);
    token_shown_->hide();
    layout->addWidget(token_shown_);
    // The copy must exist before ShowTokens, which draws only tokens_; the settings' list is
    // replaced from it only on OK, so tokens made and then cancelled are lost.
    tokens_ = settings_.http.tokens;
    ShowTokens();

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
    connect(new_token_, &QPushButton::clicked, this, [this] { NewToken(); });
    connect(remove_token_, &QPushButton::clicked, this, [this] { RemoveToken(); });
    // Run once after every widget exists, so the greyed state matches the loaded flags before the
    // dialog is first shown.
    UpdateEnabling();
}

// Rebuilds the list from scratch; row i always shows tokens_[i], which RemoveToken relies on. Any
// scope other than kWrite is shown as read-only.
void CDlgHTChannel::ShowTokens() {
    token_list_->clear();
    for (const HttpTokenEntry& t : tokens_) {
        token_list_->addItem(QText(t.name) + QStringLiteral("  (") +
                             (t.scope == HttpTokenScope::kWrite ? QTr("读和写") : QTr("只读")) +
                             QStringLiteral(")"));
    }
}

void CDlgHTChannel::NewToken() {
    const std::string name = StdText(token_name_->text().trimmed());
    // The field from an earlier token is cleared and hidden first, so a failure note never stands
    // next to an old token.
    token_shown_->clear();
    token_shown_->hide();
    // A name that is empty after trimming, or equal to a name already in tokens_, is refused with
    // a note and nothing is added.
    if (name.empty() || std::any_of(tokens_.begin(), tokens_.end(),
                                    [&](const HttpTokenEntry& t) { return t.name == name; })) {
        token_note_->setText(QTr("令牌名称为空或已存在."));
        return;
    }
    // Scope index 1 ("读和写") gives write scope; index 0 gives read.
    const HttpTokenScope scope =
        token_scope_->currentIndex() == 1 ? HttpTokenScope::kWrite : HttpTokenScope::kRead;
    std::string token;
    HttpTokenEntry entry;
    // MakeHttpToken fills both the plain token and the entry to keep; on failure neither is used.
    if (!MakeHttpToken(name, scope, token, entry)) {
        token_note_->setText(QTr("无法生成令牌."));
        return;
    }
    // Only the entry goes into tokens_; the plain token lives only in this function and in the
    // read-only field.
    tokens_.push_back(std::move(entry));
    ShowTokens();
    token_name_->clear();
    // Only the hash is kept: this is the one moment the token can be copied.
    token_note_->setText(QTr("新令牌只显示这一次, 请立即复制 (确定后生效):"));
    token_shown_->setText(QText(token));
    token_shown_->show();
    token_shown_->selectAll();
}

void CDlgHTChannel::RemoveToken() {
    const int row = token_list_->currentRow();
    // currentRow is -1 with nothing selected; the upper check keeps the erase inside tokens_.
    if (row < 0 || row >= static_cast<int>(tokens_.size())) return;
    tokens_.erase(tokens_.begin() + row);
    ShowTokens();
    if (token_shown_->isHidden()) token_note_->clear();  // a new token stays readable
}

void CDlgHTChannel::UpdateEnabling() {
    // Only the server box decides these widgets; the push box decides only the URL.
    for (QWidget* w :
         std::initializer_list<QWidget*>{port_, address_, cert_, key_, token_list_, token_name_,
                                         token_scope_, new_token_, remove_token_})
        w->setEnabled(server_->isChecked());
    url_->setEnabled(push_->isChecked());
}

CDlgHTChannel::~CDlgHTChannel() = default;

void CDlgHTChannel::accept() {
    if (!access_->Take(settings_.access)) return;  // the dialog stays open on a bad list
    const bool server = server_->isChecked();
    const bool push = push_->isChecked();
    // Both mode bits follow their boxes, and cflg's enable bit is on when either is ticked: server
    // off and push on still enables the channel.
    settings_.pflg = WithBit(WithBit(settings_.pflg, kHttpServerMode, server), kHttpPushMode, push);
    settings_.cflg = WithBit(settings_.cflg, kChannelEnabled, server || push);
    // Greyed fields are stored too, so a port typed while the server box was off is kept.
    settings_.port = DecimalFromText(port_->text());
    settings_.listen_address = StdText(address_->text().trimmed());
    settings_.url = StdText(url_->text().trimmed());
    settings_.http.cert_file = StdText(cert_->text().trimmed());
    settings_.http.key_file = StdText(key_->text().trimmed());
    settings_.http.tokens = tokens_;
    QDialog::accept();
}

}  // namespace kestrel
