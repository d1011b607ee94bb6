/*
 * Shows the progress of a long operation in a non-modal tool window and collects its stop request.
 * Worker threads post status records into queue_ and call ShowProgress, and both reach the widgets
 * only through calls queued onto the window's thread, where Apply and DrainStatus change the label
 * and the list. The stop button only sets an atomic flag, which the operation polls.
 */
#include "kestrel/ui/wait_window.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/format.h"
#include "common/time_parts.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

CWaitWnd::CWaitWnd(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("Waitting...."));
    setModal(false);
    resize(420, 300);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Status:"), this));
    status_ = new QLabel(this);
    row->addWidget(status_, 1);
    layout->addLayout(row);
    list_ = new QListWidget(this);
    layout->addWidget(list_, 1);
    stop_button_ = new QPushButton(QTr("终止"), this);
    layout->addWidget(stop_button_, 0, Qt::AlignRight);
    connect(stop_button_, &QPushButton::clicked, this, [this] { stop_ = true; });
    // The notify callback may run on the posting thread, so it hands DrainStatus to the window's
    // thread through invokeMethod with this as context.
    queue_.SetNotify([this] { QMetaObject::invokeMethod(this, [this] { DrainStatus(); }); });
}

void CWaitWnd::ShowProgress(bool show) {
    stop_ = false;
    // This is queued even on the GUI thread, so Apply runs after the caller has returned.
    QMetaObject::invokeMethod(
        this, [this, show] { Apply(show); }, Qt::QueuedConnection);
}

void CWaitWnd::Apply(bool show) {
    if (show) {
        QDialog::show();
        raise();
        return;
    }
    hide();
    list_->clear();
}

void CWaitWnd::AddStatus(const std::string& text) {
    LogRecord record;
    record.time = LocalPartsNow();
    record.content = text;
    queue_.Post(std::move(record));
}

void CWaitWnd::DrainStatus() {
    for (const LogRecord& r : queue_.TakeAll()) {
        const QString line =
            QText(FormatText("%02d:%02d:%02d.%03d %s", r.time.hour, r.time.minute, r.time.second,
                             r.time.millisecond, r.content.c_str()));
        status_->setText(line);
        // The list is cleared rather than trimmed: at 101 rows it empties, and the new line
        // becomes its only row.
        if (list_->count() > kMaxLines) list_->clear();
        list_->insertItem(0, line);
    }
}

}  // namespace kestrel
