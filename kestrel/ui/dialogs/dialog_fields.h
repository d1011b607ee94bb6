#pragma once
// What the settings dialogs share: the reading of number fields, labelled lines and the OK/Cancel
// row.
#include <QString>
#include <cstdint>

class QDialog;
class QDialogButtonBox;
class QFormLayout;
class QLineEdit;
class QWidget;

namespace kestrel {

constexpr int32_t kMaxPortNumber = 65535;

// The decimal number a field starts with (leading blanks and a sign are allowed, the first other
// character ends it; no digits: 0). A number beyond the int32 range saturates rather than wraps.
int32_t DecimalFromText(const QString& text);
// The same for the bridge port: a number outside 0..65535 gives 0, the server's "off".
int32_t PortFromText(const QString& text);
// `flags` with `bit` set or cleared; the other bits stay as they were.
inline int32_t WithBit(int32_t flags, int32_t bit, bool on) {
    return on ? flags | bit : flags & ~bit;
}
// A line edit named `name` holding `text`, added to `form` under the translated `label`.
QLineEdit* AddFormLine(QWidget& owner, QFormLayout& form, const char* label, const char* name,
                       const QString& text);
// The OK/Cancel row, wired to accept() and reject(), with the given source texts on the buttons.
QDialogButtonBox* MakeOkCancel(QDialog& dialog, const char* ok_text, const char* cancel_text);

}  // namespace kestrel
