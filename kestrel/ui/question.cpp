/*
 * Builds the window's modal message boxes: both questions share one helper that relabels the
 * standard buttons with translated texts and returns the clicked one, and notices get one
 * relabelled OK button. Each box blocks its caller in its own exec() loop.
 */
#include "kestrel/ui/question.h"

#include <QAbstractButton>

#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

QMessageBox::StandardButton Ask(QWidget* parent, const QString& text,
                                QMessageBox::StandardButtons buttons) {
    QMessageBox box(QMessageBox::Question, QTr("提示"), text, buttons, parent);
    box.button(QMessageBox::Yes)->setText(QTr("是(&Y)"));
    box.button(QMessageBox::No)->setText(QTr("否(&N)"));
    // Only the Yes/No/Cancel form has a Cancel button, so it is relabelled only when present.
    if (QAbstractButton* cancel = box.button(QMessageBox::Cancel)) cancel->setText(QTr("取消"));
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

bool AskYesNo(QWidget* parent, const QString& text) {
    return Ask(parent, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QMessageBox::StandardButton AskYesNoCancel(QWidget* parent, const QString& text) {
    return Ask(parent, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

void ShowNotice(QWidget* parent, const QString& text, bool warning) {
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, QTr("提示"), text,
                    QMessageBox::Ok, parent);
    box.button(QMessageBox::Ok)->setText(QTr("确定"));
    box.exec();
}

}  // namespace kestrel
