#pragma once
// Helpers of the widget tests: answering the modal dialog or message box a step opens.
#include <QAbstractButton>
#include <QMessageBox>
#include <functional>

namespace kestrel::testing {

// Arranges for the next modal dialog to be handed to `answer` as soon as it shows (polled on
// the event loop, so the step that opens it can run synchronously).
void WhenModal(std::function<void(QWidget*)> answer);
// The next message box is answered with `button`; its text is stored in `*text` when given.
void AnswerNextBox(QMessageBox::StandardButton button, QString* text = nullptr);
// With KESTREL_SCREENSHOTS=<dir> set, keeps what `w` draws as <dir>/<name>.png (to look at a
// window run under Xvfb); nothing otherwise.
void KeepScreenshot(QWidget& w, const char* name);

}  // namespace kestrel::testing
