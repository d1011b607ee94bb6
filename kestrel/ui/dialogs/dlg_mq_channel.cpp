/*
 * Edits an MQTT channel: the constructor copies ChannelSettings and its mqtt part into the
 * widgets, and accept copies every widget back, so nothing reaches the settings before OK.
 * UpdateEnabling greys fields that a box makes pointless, such as the certificate files without
 * TLS, and is rerun whenever one of four boxes toggles; greyed fields are still stored on OK. The
 * password field never shows the stored value.
 */
#include "kestrel/ui/dialogs/dlg_mq_channel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "common/platform/secret_store.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/ui/dialogs/access_fields.h"
#include "kestrel/ui/dialogs/dialog_fields.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

CDlgMQChannel::CDlgMQChannel(ChannelSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    const MqttChannelSettings& m = settings_.mqtt;
    setWindowTitle(QTr("MQTT服务"));
    auto* layout = new QVBoxLayout(this);
    enabled_ = new QCheckBox(QTr("开启MQTT发布"), this);
    enabled_->setObjectName("enabled");
    enabled_->setChecked(settings_.enabled());
    layout->addWidget(enabled_);
    auto* form = new QFormLayout;
    host_ = AddFormLine(*this, *form, "服务器地址:", "host", QText(m.host));
    port_ = AddFormLine(*this, *form, "端口:", "port", QString::number(settings_.port));
    client_id_ = AddFormLine(*this, *form, "客户端ID:", "clientId", QText(m.client_id));
    client_id_->setPlaceholderText(QTr("空: 由本机标识和通道名生成"));
    user_ = AddFormLine(*this, *form, "用户名:", "user", QText(m.user));
    // The field starts empty whatever is stored; the placeholder only tells that a stored password
    // exists and is kept when nothing is typed.
    password_ = AddFormLine(*this, *form, "密码:", "password", QString());
    password_->setEchoMode(QLineEdit::Password);
    if (!m.password.empty()) password_->setPlaceholderText(QTr("空: 保持原密码"));
    tls_ = new QCheckBox(QTr("使用TLS"), this);
    tls_->setObjectName("tls");
    tls_->setChecked(m.tls);
    form->addRow(tls_);
    ca_ = AddFormLine(*this, *form, "CA证书文件:", "ca", QText(m.ca_file));
    cert_ = AddFormLine(*this, *form, "客户端证书文件:", "cert", QText(m.cert_file));
    key_ = AddFormLine(*this, *form, "客户端私钥文件:", "key", QText(m.key_file));
    keep_alive_ =
        AddFormLine(*this, *form, "心跳间隔(秒):", "keepAlive", QString::number(m.keep_alive_sec));
    qos_ = new QComboBox(this);
    qos_->setObjectName("qos");
    qos_->addItems({QStringLiteral("0"), QStringLiteral("1")});
    // Only QoS 0 and 1 are offered; any stored value other than 0 shows as 1, and OK then stores
    // 1, so a stored 2 becomes 1.
    qos_->setCurrentIndex(m.qos == 0 ? 0 : 1);
    form->addRow(QTr("QoS:"), qos_);
    clean_ = new QCheckBox(QTr("清除会话"), this);
    clean_->setObjectName("clean");
    clean_->setChecked(m.clean_session);
    form->addRow(clean_);
    expiry_ =
        AddFormLine(*this, *form, "会话保持(秒):", "expiry", QString::number(m.session_expiry_sec));
    topic_ = AddFormLine(*this, *form, "主题模板:", "topic", QText(m.topic));
    interval_ = AddFormLine(*this, *form, "发布间隔(毫秒):", "interval",
                            QString::number(m.publish_interval_ms));
    max_message_ = AddFormLine(*this, *form, "最大消息(字节):", "maxMessage",
                               QString::number(m.max_message_bytes));
    buffer_ =
        AddFormLine(*this, *form, "磁盘缓存上限(MB):", "buffer", QString::number(m.buffer_mb));
    writes_ = new QCheckBox(QTr("允许MQTT写入"), this);
    writes_->setObjectName("writes");
    writes_->setChecked(m.writes);
    form->addRow(writes_);
    prefixes_ =
        AddFormLine(*this, *form, "可写标签前缀(;分隔):", "prefixes", QText(m.write_prefixes));
    events_ = new QCheckBox(QTr("发布报警和事件"), this);
    events_->setObjectName("events");
    events_->setChecked(m.events);
    form->addRow(events_);
    sparkplug_ = new QCheckBox(QTr("Sparkplug B 格式"), this);
    sparkplug_->setObjectName("sparkplug");
    sparkplug_->setChecked(m.sparkplug);
    form->addRow(sparkplug_);
    sparkplug_group_ =
        AddFormLine(*this, *form, "Sparkplug 组ID:", "sparkplugGroup", QText(m.sparkplug_group));
    layout->addLayout(form);
    access_ =
        std::make_unique<CAccessFields>(*this, *layout, settings_.access, /*with_addresses=*/false);
    layout->addWidget(MakeOkCancel(*this, "确定", "取消"));
    // The main switch and the events box are not connected, as UpdateEnabling does not depend on
    // them.
    for (QCheckBox* box : {tls_, writes_, sparkplug_, clean_})
        connect(box, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
    UpdateEnabling();
}

// Each field follows one box: the TLS files follow tls_, the prefixes follow writes_, the
// Sparkplug group and the topic template follow sparkplug_ in opposite ways, and the session
// expiry is in use only without a clean session.
void CDlgMQChannel::UpdateEnabling() {
    for (QLineEdit* line : {ca_, cert_, key_}) line->setEnabled(tls_->isChecked());
    prefixes_->setEnabled(writes_->isChecked());
    sparkplug_group_->setEnabled(sparkplug_->isChecked());
    topic_->setEnabled(!sparkplug_->isChecked());
    expiry_->setEnabled(!clean_->isChecked());
}

CDlgMQChannel::~CDlgMQChannel() = default;

void CDlgMQChannel::accept() {
    if (!access_->Take(settings_.access)) return;  // the dialog stays open on a bad list
    MqttChannelSettings& m = settings_.mqtt;
    // The switch is written back as the kChannelEnabled bit of cflg.
    settings_.cflg = WithBit(settings_.cflg, kChannelEnabled, enabled_->isChecked());
    settings_.port = PortFromText(port_->text());
    m.host = StdText(host_->text().trimmed());
    m.client_id = StdText(client_id_->text().trimmed());
    // The user name is trimmed but the password below is taken as typed, spaces included; an empty
    // password field leaves m.password as loaded.
    m.user = StdText(user_->text().trimmed());
    // A new password is kept only in its protected form.
    if (!password_->text().isEmpty())
        m.password = platform::ProtectSecret(StdText(password_->text()));
    m.tls = tls_->isChecked();
    m.ca_file = StdText(ca_->text().trimmed());
    m.cert_file = StdText(cert_->text().trimmed());
    m.key_file = StdText(key_->text().trimmed());
    m.keep_alive_sec = DecimalFromText(keep_alive_->text());
    // The combo index is the QoS itself, 0 or 1.
    m.qos = qos_->currentIndex();
    m.clean_session = clean_->isChecked();
    // The expiry is read even when greyed by the clean-session box.
    m.session_expiry_sec = DecimalFromText(expiry_->text());
    m.topic = StdText(topic_->text().trimmed());
    m.publish_interval_ms = DecimalFromText(interval_->text());
    m.max_message_bytes = DecimalFromText(max_message_->text());
    m.buffer_mb = DecimalFromText(buffer_->text());
    m.writes = writes_->isChecked();
    m.write_prefixes = StdText(prefixes_->text().trimmed());
    m.events = events_->isChecked();
    // Sparkplug and the topic template are both stored, though the form has only one of them in
    // use at a time.
    m.sparkplug = sparkplug_->isChecked();
    m.sparkplug_group = StdText(sparkplug_group_->text().trimmed());
    QDialog::accept();
}

}  // namespace kestrel
