#include "kestrel/ui/dialogs/dialog_fields.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include "kestrel/ui/ui_text.h"

namespace kestrel {

int32_t PortFromText(const QString& text) {
    const std::string s = text.toStdString();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int32_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        if (value > kMaxPortNumber) return 0;  // stops growing before it could overflow
    }
    return negative ? 0 : value;
}

QDialogButtonBox* MakeOkCancel(QDialog& dialog, const char* ok_text, const char* cancel_text) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QTr(ok_text));
    buttons->button(QDialogButtonBox::Cancel)->setText(QTr(cancel_text));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    return buttons;
}

}  // namespace kestrel
