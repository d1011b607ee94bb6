/*
 * Builds the write-access group box inside a caller's dialog and reads it back into a
 * ChannelAccess. The constructor fills the widgets from the given access; Take gathers them into a
 * copy, validates that copy and overwrites the caller's value only when CheckChannelAccess returns
 * an empty string.
 */
#include "kestrel/ui/dialogs/access_fields.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>

#include "kestrel/project/channel_access.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

CAccessFields::CAccessFields(QDialog& dialog, QBoxLayout& layout, const ChannelAccess& access,
                             bool with_addresses)
    : dialog_(dialog) {
    auto* box = new QGroupBox(QTr("写入权限"), &dialog);
    auto* form = new QFormLayout(box);
    read_only_ = new QCheckBox(QTr("只读(拒绝所有写入)"), box);
    read_only_->setObjectName("read_only");
    read_only_->setChecked(access.read_only);
    form->addRow(read_only_);
    // Without addresses allow_ stays null, so Take keeps whatever allow-list the access already
    // holds.
    if (with_addresses) {
        allow_ = new QLineEdit(QText(access.allow), box);
        allow_->setObjectName("allow");
        allow_->setPlaceholderText("10.0.0.0/8 fd00::/8");
        form->addRow(QTr("地址白名单(CIDR, 空=全部):"), allow_);
    }
    prefixes_ = new QLineEdit(QText(access.write_prefixes), box);
    prefixes_->setObjectName("write_list");
    form->addRow(QTr("可写标签前缀(;分隔, 空=全部):"), prefixes_);
    layout.addWidget(box);
}

bool CAccessFields::Take(ChannelAccess& access) const {
    ChannelAccess taken = access;
    taken.read_only = read_only_->isChecked();
    if (allow_ != nullptr) taken.allow = StdText(allow_->text().trimmed());
    taken.write_prefixes = StdText(prefixes_->text().trimmed());
    // A non-empty result is quoted to the user inside the error message.
    const std::string bad = CheckChannelAccess(taken);
    if (!bad.empty()) {
        QMessageBox::critical(&dialog_, dialog_.windowTitle(),
                              QTr("地址白名单中的条目不是IPv4或IPv6地址范围: %1").arg(QText(bad)));
        // Focus moves to the allow-list line only when that line exists.
        if (allow_ != nullptr) allow_->setFocus();
        return false;
    }
    access = taken;
    return true;
}

}  // namespace kestrel
