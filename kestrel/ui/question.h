#pragma once
// The questions and notices of the desktop window: one place builds every message box, so they
// all carry the "提示" caption and the question icon, and tests answer them the same way.
#include <QMessageBox>
#include <QString>

class QWidget;

namespace kestrel {

// Yes/No question; true for Yes. `text` is already translated.
bool AskYesNo(QWidget* parent, const QString& text);
// Yes/No/Cancel question: QMessageBox::Yes, No or Cancel.
QMessageBox::StandardButton AskYesNoCancel(QWidget* parent, const QString& text);
// A notice with an OK button (an information icon, or a warning icon for a refusal).
void ShowNotice(QWidget* parent, const QString& text, bool warning = false);

}  // namespace kestrel
