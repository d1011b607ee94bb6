/*
 * Helpers shared by the settings dialogs: parsing of typed numbers with clamping, and construction
 * of labelled form lines and an OK/Cancel row wired to the dialog.
 */
#include "kestrel/ui/dialogs/dialog_fields.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <climits>

#include "kestrel/ui/ui_text.h"

namespace kestrel {

int32_t DecimalFromText(const QString& text) {
    const std::string s = text.toStdString();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Capping the magnitude at INT32_MAX + 1 keeps the int64 from overflowing on long digit runs
    // and still lets "-2147483648" reach INT32_MIN exactly; "99999999999" gives INT32_MAX.
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        magnitude = std::min(magnitude * 10 + (s[i] - '0'), kLimit);
    }
    return static_cast<int32_t>(negative ? std::max(-magnitude, int64_t{INT32_MIN})
                                         : std::min(magnitude, int64_t{INT32_MAX}));
}

int32_t PortFromText(const QString& text) {
    const int32_t port = DecimalFromText(text);
    // Negative or too-large values, such as "70000", become 0 rather than being clamped to 65535.
    return port >= 0 && port <= kMaxPortNumber ? port : 0;
}

QLineEdit* AddFormLine(QWidget& owner, QFormLayout& form, const char* label, const char* name,
                       const QString& text) {
    auto* line = new QLineEdit(text, &owner);
    line->setObjectName(name);
    // Room for a topic template or a certificate path without scrolling inside the field.
    line->setMinimumWidth(line->fontMetrics().averageCharWidth() * 44);
    form.addRow(QTr(label), line);
    return line;
}

QDialogButtonBox* MakeOkCancel(QDialog& dialog, const char* ok_text, const char* cancel_text) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QTr(ok_text));
    buttons->button(QDialogButtonBox::Cancel)->setText(QTr(cancel_text));
    // The buttons only call accept() and reject(), so a dialog that overrides accept() can
    // validate and refuse to close.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    return buttons;
}

}  // namespace kestrel
