/*
 * Builds the small widgets that the device, group and tag dialogs share. It makes the OK and
 * Cancel row, bound to the dialog's own accept and reject. It makes line edits named so tests can
 * find them. It also gates on a check: when the check is refused, it shows the message and tells
 * the caller to stop.
 */
#include "kestrel/ui/device_dialogs/dialog_form.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

#include "kestrel/project/settings_checks.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

void AddOkCancel(QDialog& dialog, QLayout& layout) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QTr("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QTr("取消"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout.addWidget(buttons);
}

bool PassedOrShown(QWidget* parent, const CheckResult& result) {
    // Only kRefused stops the caller. Any other status passes without a notice, so the caller goes
    // on to apply the input.
    if (result.status != CheckStatus::kRefused) return true;
    ShowNotice(parent, QTr(result.message), true);
    return false;
}

QLineEdit* NewLineEdit(QWidget* parent, const char* name, const std::string& text) {
    auto* edit = new QLineEdit(QText(text), parent);
    edit->setObjectName(name);
    return edit;
}

std::string TextOf(const QLineEdit* edit) {
    return StdText(edit->text());
}

}  // namespace kestrel
