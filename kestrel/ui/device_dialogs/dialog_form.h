#pragma once
// Pieces the object dialogs share: the OK/Cancel row and the notice of a refused check.
#include <string>

class QDialog;
class QLayout;
class QLineEdit;
class QWidget;

namespace kestrel {

struct CheckResult;

// Appends "确定" and "取消" to `layout`, wired to the dialog's accept and reject.
void AddOkCancel(QDialog& dialog, QLayout& layout);
// Shows the message of a refused check with the warning icon; true when the check passed.
bool PassedOrShown(QWidget* parent, const CheckResult& result);
// A line edit named `name` (tests find fields by name) holding `text`.
QLineEdit* NewLineEdit(QWidget* parent, const char* name, const std::string& text);
std::string TextOf(const QLineEdit* edit);

}  // namespace kestrel
