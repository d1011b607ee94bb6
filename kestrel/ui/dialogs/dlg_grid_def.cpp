/*
 * Shows the batch-operation dialog, which picks a mode and an interval and remembers the last
 * confirmed pair for its next opening. RunBatchDialog runs it modally and copies the result out
 * only on OK; each dialog starts from, and on OK writes back to, one function-static BatchParams.
 */
#include "kestrel/ui/dialogs/dlg_grid_def.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleValidator>
#include <QFormLayout>
#include <QLineEdit>
#include <QLocale>
#include <QVBoxLayout>
#include <cmath>

#include "kestrel/ui/dialogs/dialog_fields.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

// Enough digits that a remembered interval shows exactly as it was typed.
constexpr int kIntervalDigits = 15;

}  // namespace

BatchParams& RememberedBatchParams() {
    static BatchParams remembered;
    return remembered;
}

bool RunBatchDialog(QWidget* parent, BatchParams& params) {
    CDlgGridDef dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    params = dialog.Params();
    return true;
}

CDlgGridDef::CDlgGridDef(QWidget* parent) : QDialog(parent), params_(RememberedBatchParams()) {
    // Mode values serve directly as combo rows, so an out-of-range remembered mode falls back to
    // kBatchSame.
    if (params_.mode < kBatchSame || params_.mode > kBatchDecrease) params_.mode = kBatchSame;
    setWindowTitle(QTr("批量操作"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    mode_ = new QComboBox(this);
    mode_->setObjectName("mode");
    for (const char* text : {"相同", "递增", "递减"}) mode_->addItem(QTr(text));
    mode_->setCurrentIndex(params_.mode);
    form->addRow(QTr("类型:"), mode_);
    interval_ = new QLineEdit(this);
    interval_->setObjectName("interval");
    auto* validator = new QDoubleValidator(interval_);
    // With the C locale the validator and accept() agree on '.' as the decimal point, whatever the
    // system locale.
    validator->setLocale(QLocale::c());
    interval_->setValidator(validator);
    interval_->setText(QString::number(params_.interval, 'g', kIntervalDigits));
    form->addRow(QTr("间隔:"), interval_);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(*this, "OK", "Cancel"));
    connect(mode_, &QComboBox::currentIndexChanged, this, [this] { UpdateEnabling(); });
    UpdateEnabling();
}

void CDlgGridDef::UpdateEnabling() {
    interval_->setEnabled(mode_->currentIndex() != kBatchSame);
}

void CDlgGridDef::accept() {
    bool ok = false;
    const double interval = QLocale::c().toDouble(interval_->text().trimmed(), &ok);
    const bool readable = ok && std::isfinite(interval);
    // An unreadable interval blocks OK only while the field is enabled; in kBatchSame mode, for
    // example with an empty field, the remembered interval is kept.
    if (!readable && interval_->isEnabled()) {
        interval_->setFocus();
        interval_->selectAll();
        return;
    }
    params_.mode = mode_->currentIndex();
    if (readable) params_.interval = interval;
    // Stored before closing, so the next dialog opens with these values.
    RememberedBatchParams() = params_;
    QDialog::accept();
}

}  // namespace kestrel
