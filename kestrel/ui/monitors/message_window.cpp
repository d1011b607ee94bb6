/*
 * Draws the message model's rows in a table inside its own non-modal window. The model keeps the
 * rows and the visible flag. The window registers an observer in its constructor and drops it in
 * its destructor. Each observed row or clear goes to OnRow, which updates the list count, scrolls
 * to the bottom and shows the window when asked. Showing and hiding write the flag back, so the
 * constructor can reopen the window when the flag is on.
 */
#include "kestrel/ui/monitors/message_window.h"

#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>

#include "kestrel/core/output_model.h"
#include "kestrel/ui/monitors/list_model.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {
const std::vector<int> kMessageWidths = {200, 120, 420};
}  // namespace

CMessageWindow::CMessageWindow(COutputWnd& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model) {
    setObjectName("MessageWindow");
    setWindowTitle(QTr("消息"));
    resize(780, 300);
    auto cell = [this](int row, int column) {
        const MessageRow& r = model_.Rows()[static_cast<size_t>(row)];
        return QText(column == 0 ? r.time : column == 1 ? LogSourceText(r.source) : r.content);
    };
    rows_ = new CListModel({QTr("时间"), QTr("来源"), QTr("内容")}, cell, this);
    view_ = MakeListView(rows_, kMessageWidths, this);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, [this](QPoint p) {
        QMenu* menu = ContextMenu();
        menu->exec(view_->viewport()->mapToGlobal(p));
        menu->deleteLater();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // Rows noted before the window existed (the welcome text).
    rows_->Update(static_cast<int>(model_.Rows().size()), false);
    model_.SetObserver(
        [this](const MessageRow&, bool cleared, bool show) { OnRow(cleared, show); });
    if (model_.Visible()) show();
}

CMessageWindow::~CMessageWindow() {
    // Removing the observer keeps the model from calling into a destroyed window through the
    // captured this.
    model_.SetObserver(nullptr);
}

void CMessageWindow::OnRow(bool cleared, bool show) {
    rows_->Update(static_cast<int>(model_.Rows().size()), cleared);
    view_->scrollToBottom();
    // The parameter show hides the member, hence this->show().
    if (show && !isVisible()) this->show();
}

void CMessageWindow::Toggle() {
    setVisible(!isVisible());
    if (isVisible()) raise();
}

void CMessageWindow::ClearRows() {
    // Empty the model first; Update(0, true) then resets the view to no rows.
    model_.Clear();
    rows_->Update(0, true);
}

QMenu* CMessageWindow::ContextMenu() {
    auto* menu = new QMenu(this);
    menu->addAction(QTr("清除"), this, &CMessageWindow::ClearRows);
    return menu;
}

void CMessageWindow::showEvent(QShowEvent* event) {
    model_.SetVisible(true);
    QWidget::showEvent(event);
}

void CMessageWindow::hideEvent(QHideEvent* event) {
    model_.SetVisible(false);
    QWidget::hideEvent(event);
}

}  // namespace kestrel
