/*
 * Builds the device dialog for OPC DA and OPC UA sources and turns its fields into a
 * DeviceDialogInput that CheckDeviceDialog checks and ApplyDeviceDialog writes into the device.
 * The kind combo shows either the DA boxes (node and server) or the UA box, and a UA login reuses
 * the device's diff_user, account and password. Server selection and endpoint discovery arrive as
 * callbacks, and their buttons stay disabled while none is set. Passwords are shown decrypted and
 * stored again only when the user changed them, and a new device also gets its directory created
 * on OK.
 */
#include "kestrel/ui/device_dialogs/device_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "common/platform/secret_store.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/settings_checks.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/browse/background_job.h"
#include "kestrel/ui/device_dialogs/device_adv_dlg.h"
#include "kestrel/ui/device_dialogs/dialog_form.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

// The password as the field shows it: plain (the field masks it), empty when the stored form
// cannot be read on this machine.
std::string ShownPassword(const std::string& stored) {
    std::string plain;
    // Any status other than kSecretOk gives an empty field rather than the stored bytes.
    return platform::UnprotectSecret(stored, plain) == platform::kSecretOk ? plain : std::string();
}

QComboBox* NewCombo(QWidget* parent, const char* name) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    return combo;
}

// Matches by item data, not position; when no item carries `data` the current selection stays, so
// an unknown kind or policy leaves the first item shown.
void SelectData(QComboBox* combo, const QVariant& data) {
    const int index = combo->findData(data);
    if (index >= 0) combo->setCurrentIndex(index);
}

// Any value other than Sign or SignAndEncrypt is named None, both in the mode combo and in
// discovered endpoint texts.
const char* ModeName(int32_t mode) {
    switch (mode) {
        case kUaSecuritySign:
            return "Sign";
        case kUaSecuritySignAndEncrypt:
            return "SignAndEncrypt";
        default:
            return "None";
    }
}

QPushButton* NewSelectButton(QWidget* parent, const char* name) {
    auto* button = new QPushButton(QTr("在线选择"), parent);
    button->setObjectName(name);
    return button;
}

}  // namespace

CDlgRSDevice::CDlgRSDevice(QWidget* parent, const CRSManager& manager, CRSDevice& device,
                           const CRSDevice* editing)
    : QDialog(parent), manager_(manager), device_(device), editing_(editing) {
    setWindowTitle(QTr("OPC数据源"));
    auto* layout = new QVBoxLayout(this);

    auto* general = new QFormLayout;
    name_ = NewLineEdit(this, "name", device.name);
    description_ = NewLineEdit(this, "description", device.description);
    path_ = NewLineEdit(this, "path", device.directory);
    path_->setReadOnly(true);  // the directory is named after the device
    general->addRow(QTr("名称:"), name_);
    general->addRow(QTr("描述:"), description_);
    general->addRow(QTr("工程路径:"), path_);
    enabled_ = new QCheckBox(QTr("启动"), this);
    enabled_->setObjectName("enabled");
    enabled_->setChecked((device.flag & kDeviceEnabled) != 0);
    trace_log_ = new QCheckBox(QTr("跟踪日志"), this);
    trace_log_->setObjectName("trace_log");
    trace_log_->setChecked((device.flag & kDeviceTraceLog) != 0);
    auto* flags = new QHBoxLayout;
    flags->addWidget(enabled_);
    flags->addWidget(trace_log_);
    flags->addStretch();
    general->addRow(flags);
    tz_correction_ = NewLineEdit(this, "tz_correction", std::to_string(device.tz_correction));
    general->addRow(QTr("时区修正(分钟):"), tz_correction_);
    kind_ = NewCombo(this, "kind");
    kind_->addItem(QStringLiteral("OPC DA"), kDeviceKindDa);
    kind_->addItem(QStringLiteral("OPC UA"), kDeviceKindUa);
    // The kind is picked by its data value, kDeviceKindDa or kDeviceKindUa, not by its position.
    SelectData(kind_, device.kind);
    general->addRow(QTr("服务器类型:"), kind_);
    layout->addLayout(general);

    node_box_ = new QGroupBox(QTr("服务器节点"), this);
    auto* node_box = node_box_;
    auto* node_form = new QFormLayout(node_box);
    node_ = NewLineEdit(this, "node", device.node);
    node_form->addRow(QTr("节点:"), node_);
    diff_user_ = new QCheckBox(QTr("非相同用户的远程OPC服务器"), this);
    diff_user_->setObjectName("diff_user");
    diff_user_->setChecked(device.diff_user != 0);
    node_form->addRow(diff_user_);
    account_ = NewLineEdit(this, "account", device.account);
    password_ = NewLineEdit(this, "password", ShownPassword(device.password));
    password_->setEchoMode(QLineEdit::Password);
    domain_ = NewLineEdit(this, "domain", device.domain);
    node_form->addRow(QTr("用户名:"), account_);
    node_form->addRow(QTr("密码:"), password_);
    node_form->addRow(QTr("域:"), domain_);
    layout->addWidget(node_box);

    server_box_ = new QGroupBox(QTr("OPC服务器"), this);
    auto* server_box = server_box_;
    auto* server_form = new QFormLayout(server_box);
    da_progid_ = NewLineEdit(this, "da_progid", device.da_progid);
    da_clsid_ = NewLineEdit(this, "da_clsid", device.da_clsid);
    da_select_ = NewSelectButton(this, "da_select");
    auto* da_row = new QHBoxLayout;
    da_row->addWidget(da_progid_);
    da_row->addWidget(da_select_);
    server_form->addRow(QTr("DA ProgID:"), da_row);
    server_form->addRow(QTr("DA CLSID:"), da_clsid_);
    ae_progid_ = NewLineEdit(this, "ae_progid", device.ae_progid);
    ae_clsid_ = NewLineEdit(this, "ae_clsid", device.ae_clsid);
    ae_select_ = NewSelectButton(this, "ae_select");
    auto* ae_row = new QHBoxLayout;
    ae_row->addWidget(ae_progid_);
    ae_row->addWidget(ae_select_);
    server_form->addRow(QTr("AE ProgID:"), ae_row);
    server_form->addRow(QTr("AE CLSID:"), ae_clsid_);
    layout->addWidget(server_box);

    ua_box_ = new QGroupBox(QTr("OPC UA服务器"), this);
    auto* ua_form = new QFormLayout(ua_box_);
    ua_endpoint_ = NewLineEdit(this, "ua_endpoint", device.ua.endpoint_url);
    ua_endpoint_->setPlaceholderText(QStringLiteral("opc.tcp://host:4840"));
    ua_discover_ = new QPushButton(QTr("发现端点"), this);
    ua_discover_->setObjectName("ua_discover");
    auto* endpoint_row = new QHBoxLayout;
    endpoint_row->addWidget(ua_endpoint_);
    endpoint_row->addWidget(ua_discover_);
    ua_form->addRow(QTr("端点URL:"), endpoint_row);
    ua_endpoints_ = NewCombo(this, "ua_endpoints");
    // Stays disabled until a discovery returns at least one endpoint.
    ua_endpoints_->setEnabled(false);
    ua_form->addRow(QTr("发现的端点:"), ua_endpoints_);
    ua_security_mode_ = NewCombo(this, "ua_security_mode");
    for (int32_t mode : {kUaSecurityNone, kUaSecuritySign, kUaSecuritySignAndEncrypt})
        ua_security_mode_->addItem(QString::fromLatin1(ModeName(mode)), mode);
    SelectData(ua_security_mode_, device.ua.security_mode);
    ua_form->addRow(QTr("安全模式:"), ua_security_mode_);
    ua_security_policy_ = NewCombo(this, "ua_security_policy");
    for (const char* policy : {kUaPolicyNone, kUaPolicyBasic256Sha256})
        ua_security_policy_->addItem(QString::fromLatin1(policy), QString::fromLatin1(policy));
    SelectData(ua_security_policy_, QText(device.ua.security_policy));
    ua_form->addRow(QTr("安全策略:"), ua_security_policy_);
    ua_user_login_ = new QCheckBox(QTr("用户名登录 (否则匿名)"), this);
    ua_user_login_->setObjectName("ua_user_login");
    // The UA login box and the DA different-user box start from the same diff_user field; Input
    // writes back only the one of the chosen kind.
    ua_user_login_->setChecked(device.diff_user != 0);
    ua_form->addRow(ua_user_login_);
    ua_account_ = NewLineEdit(this, "ua_account", device.account);
    // Both password fields start from the same decrypted password.
    ua_password_ = NewLineEdit(this, "ua_password", ShownPassword(device.password));
    ua_password_->setEchoMode(QLineEdit::Password);
    ua_form->addRow(QTr("用户名:"), ua_account_);
    ua_form->addRow(QTr("密码:"), ua_password_);
    ua_trusted_folder_ = NewLineEdit(this, "ua_trusted_folder", device.ua.trusted_folder);
    ua_trusted_folder_->setPlaceholderText(QTr("默认: 主目录 pki/trusted/certs"));
    ua_form->addRow(QTr("信任的服务器证书目录:"), ua_trusted_folder_);
    layout->addWidget(ua_box_);

    auto* advanced = new QPushButton(QTr("高级..."), this);
    advanced->setObjectName("advanced");
    auto* advanced_row = new QHBoxLayout;
    advanced_row->addWidget(advanced);
    advanced_row->addStretch();
    layout->addLayout(advanced_row);
    AddOkCancel(*this, *layout);

    // Only a new device's path follows its name; FollowName runs once here so the path is filled
    // before any typing.
    if (editing_ == nullptr) {
        connect(name_, &QLineEdit::textChanged, this, &CDlgRSDevice::FollowName);
        FollowName();
    }
    connect(diff_user_, &QCheckBox::toggled, this, &CDlgRSDevice::UpdateEnabled);
    // textEdited fires for typing but not for setText, so filling the fields programmatically
    // never marks the password edited; SelectServer sets the flag itself.
    connect(password_, &QLineEdit::textEdited, this, [this] { password_edited_ = true; });
    connect(ua_password_, &QLineEdit::textEdited, this, [this] { password_edited_ = true; });
    connect(ua_user_login_, &QCheckBox::toggled, this, &CDlgRSDevice::UpdateEnabled);
    // Switching the kind swaps the visible boxes at once.
    connect(kind_, &QComboBox::currentIndexChanged, this, &CDlgRSDevice::ShowKind);
    connect(ua_security_mode_, &QComboBox::currentIndexChanged, this,
            &CDlgRSDevice::FollowSecurityMode);
    connect(ua_discover_, &QPushButton::clicked, this, &CDlgRSDevice::DiscoverEndpoints);
    connect(ua_endpoints_, &QComboBox::activated, this, &CDlgRSDevice::TakeEndpoint);
    connect(advanced, &QPushButton::clicked, this, &CDlgRSDevice::OpenAdvanced);
    connect(da_select_, &QPushButton::clicked, this, [this] { SelectServer(false); });
    connect(ae_select_, &QPushButton::clicked, this, [this] { SelectServer(true); });
    // Both callbacks start empty so the buttons begin disabled with their tooltip; the callers set
    // them right after construction.
    SetServerSelect(nullptr);
    SetEndpointDiscovery(nullptr);
    UpdateEnabled();
    // UpdateEnabled and ShowKind give the starting enabled and visible states, since no signal has
    // fired yet.
    ShowKind();
}

void CDlgRSDevice::SetEndpointDiscovery(EndpointDiscovery discovery) {
    discovery_ = std::move(discovery);
    // An empty std::function converts to false.
    const bool available = static_cast<bool>(discovery_);
    ua_discover_->setEnabled(available);
    ua_discover_->setToolTip(available ? QString() : QTr("服务器在线选择暂不可用"));
}

void CDlgRSDevice::ShowKind() {
    const bool ua = kind_->currentData().toInt() == kDeviceKindUa;
    node_box_->setVisible(!ua);
    server_box_->setVisible(!ua);
    ua_box_->setVisible(ua);
    // adjustSize shrinks or grows the dialog to the boxes now visible.
    adjustSize();
}

void CDlgRSDevice::FollowSecurityMode() {
    // Each mode has one policy this gateway speaks: None without security, else Basic256Sha256.
    const bool none = ua_security_mode_->currentData().toInt() == kUaSecurityNone;
    SelectData(ua_security_policy_,
               QString::fromLatin1(none ? kUaPolicyNone : kUaPolicyBasic256Sha256));
}

void CDlgRSDevice::DiscoverEndpoints() {
    if (!discovery_) return;
    // The URL is trimmed before it goes to discovery, and the result is awaited through
    // AwaitBrowseJob before the list is rebuilt.
    const UaDiscovery found =
        AwaitBrowseJob(this, nullptr, false, discovery_(TrimText(TextOf(ua_endpoint_))));
    endpoints_ = found.endpoints;
    ua_endpoints_->clear();
    for (const UaEndpointChoice& e : endpoints_) {
        ua_endpoints_->addItem(QText(e.url) + QStringLiteral(" - ") +
                               QString::fromLatin1(ModeName(e.security_mode)) +
                               QStringLiteral(" - ") + QText(e.security_policy));
    }
    ua_endpoints_->setEnabled(!endpoints_.empty());
    // With no endpoints the combo stays disabled and the notice carries the discovery's failure
    // text.
    if (endpoints_.empty()) {
        ShowNotice(this, QTr("未发现端点:") + QStringLiteral("\n") + QText(found.failure), true);
        return;
    }
    // The first endpoint found is taken at once.
    TakeEndpoint(0);
}

void CDlgRSDevice::TakeEndpoint(int index) {
    // Rejects -1 and any index past the list.
    if (index < 0 || static_cast<size_t>(index) >= endpoints_.size()) return;
    const UaEndpointChoice& e = endpoints_[static_cast<size_t>(index)];
    ua_endpoints_->setCurrentIndex(index);
    ua_endpoint_->setText(QText(e.url));
    SelectData(ua_security_mode_, e.security_mode);
    // The mode is set first: changing it runs FollowSecurityMode, which picks that mode's usual
    // policy, and the endpoint's own policy then replaces it; if that policy is not offered, the
    // followed one stays.
    SelectData(ua_security_policy_, QText(e.security_policy));
    // An endpoint that takes no anonymous login needs the user name.
    if (!e.anonymous && e.user_name) ua_user_login_->setChecked(true);
}

void CDlgRSDevice::SetServerSelect(ServerSelect select) {
    select_ = std::move(select);
    const bool available = static_cast<bool>(select_);
    // The tooltip says why a disabled button cannot be used.
    const QString tip = available ? QString() : QTr("服务器在线选择暂不可用");
    for (QPushButton* button : {da_select_, ae_select_}) {
        button->setEnabled(available);
        button->setToolTip(tip);
    }
}

void CDlgRSDevice::FollowName() {
    // The trimmed name gives the directory under the project directory, shown in the read-only
    // path field.
    path_->setText(QText(DeviceDirectory(manager_.project_dir, TrimText(TextOf(name_)))));
}

void CDlgRSDevice::UpdateEnabled() {
    // The DA identity fields follow the different-user box and the UA account and password follow
    // the login box; the domain has no UA counterpart.
    const bool other_user = diff_user_->isChecked();
    account_->setEnabled(other_user);
    password_->setEnabled(other_user);
    domain_->setEnabled(other_user);
    const bool user_login = ua_user_login_->isChecked();
    ua_account_->setEnabled(user_login);
    ua_password_->setEnabled(user_login);
}

DeviceDialogInput CDlgRSDevice::Input() const {
    DeviceDialogInput in;
    in.name = TextOf(name_);
    in.description = TextOf(description_);
    in.path = TextOf(path_);
    in.enabled = enabled_->isChecked();
    in.trace_log = trace_log_->isChecked();
    in.node = TextOf(node_);
    in.account = TextOf(account_);
    in.password = TextOf(password_);
    in.domain = TextOf(domain_);
    in.diff_user = diff_user_->isChecked();
    in.da_progid = TextOf(da_progid_);
    in.da_clsid = TextOf(da_clsid_);
    in.ae_progid = TextOf(ae_progid_);
    in.ae_clsid = TextOf(ae_clsid_);
    in.tz_correction = TextOf(tz_correction_);
    // The kind comes from the item data, matching what ShowKind tests.
    in.kind = kind_->currentData().toInt();
    in.ua_endpoint = TextOf(ua_endpoint_);
    in.ua_security_mode = ua_security_mode_->currentData().toInt();
    in.ua_security_policy = StdText(ua_security_policy_->currentData().toString());
    in.ua_trusted_folder = TextOf(ua_trusted_folder_);
    // The UA values overwrite the DA ones read just above, so for a UA device nothing from the
    // hidden DA identity fields reaches the input.
    if (in.kind == kDeviceKindUa) {
        // An OPC UA login keeps its name and password where a DA identity keeps them.
        in.diff_user = ua_user_login_->isChecked();
        in.account = TextOf(ua_account_);
        in.password = TextOf(ua_password_);
    }
    return in;
}

void CDlgRSDevice::OpenAdvanced() {
    // The advanced dialog writes straight into device_ on its own OK, not through Input; for an
    // edited device that is the copy.
    CDlgRSDeviceAdv(this, device_).exec();
}

void CDlgRSDevice::SelectServer(bool alarms) {
    if (!select_) return;
    ServerChoice choice;
    // The selection opens with the connection currently in the DA fields.
    choice.node = TextOf(node_);
    choice.account = TextOf(account_);
    choice.password = TextOf(password_);
    choice.diff_user = diff_user_->isChecked();
    // On Cancel or no choice the fields stay as they are.
    if (!select_(this, alarms, choice)) return;
    (alarms ? ae_progid_ : da_progid_)->setText(QText(choice.progid));
    (alarms ? ae_clsid_ : da_clsid_)->setText(QText(choice.clsid));
    node_->setText(QText(choice.node));
    account_->setText(QText(choice.account));
    // The password is replaced and marked edited only when it differs, so an unchanged one keeps
    // its stored protected form on accept.
    if (choice.password != TextOf(password_)) {
        password_->setText(QText(choice.password));
        password_edited_ = true;
    }
    diff_user_->setChecked(choice.diff_user);
}

bool CDlgRSDevice::MakeDirectory(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing; an already existing directory
    // counts as success.
    std::filesystem::create_directories(path, ec);
    if (!ec) return true;
    ShowNotice(this, QTr("无法创建工程目录!") + "\n" + QText(path), true);
    return false;
}

void CDlgRSDevice::accept() {
    const DeviceDialogInput in = Input();
    const bool is_new = editing_ == nullptr;
    std::error_code ec;
    // Only a new device checks whether its directory already exists; an error from exists counts
    // as not existing.
    const bool exists = is_new && std::filesystem::exists(TrimText(in.path), ec);
    const CheckResult check = CheckDeviceDialog(in, manager_, editing_, exists);
    // A failed check is shown and keeps the dialog open; kAskExisting continues only on Yes.
    if (!PassedOrShown(this, check)) return;
    if (check.status == CheckStatus::kAskExisting && !AskYesNo(this, QTr(check.message))) return;

    // Saved before ApplyDeviceDialog, which overwrites the password.
    const std::string stored_password = device_.password;
    ApplyDeviceDialog(in, device_, is_new);
    // Not edited: the stored form is restored. Edited and non-empty but left empty after
    // ApplyDeviceDialog: the stored form is restored, the notice is shown and the dialog stays
    // open. Otherwise the new protected form stays, including a password the user cleared.
    if (!password_edited_) {
        // Untouched: the stored form stays as it was, also one this machine cannot read.
        device_.password = stored_password;
    } else if (device_.password.empty() && !TrimText(in.password).empty()) {
        // Without its protected form the password would be dropped on the way to the file.
        device_.password = stored_password;
        ShowNotice(this, QTr("密码无法加密保存, 请检查密钥文件!"), true);
        return;
    }
    // An edited device takes the trimmed name here; a new one keeps what ApplyDeviceDialog set.
    if (!is_new) device_.name = TrimText(in.name);
    // Only a new device gets its directory made; if that fails the notice is shown and the dialog
    // stays open.
    if (is_new && !MakeDirectory(device_.directory)) return;
    QDialog::accept();
}

}  // namespace kestrel
