/*
 * Shows OPC alarm and event records in a three-column list window that subscribes itself to a
 * CEventStore when constructed and unsubscribes when destroyed. Each batch delivered to
 * OnEventBatch goes through Add. Add keeps up to kMaxKept records in kept_ and appends a display
 * row to rows_. A context menu offers copying the selected row to the clipboard and clearing both
 * lists.
 */
#include "kestrel/ui/monitors/event_wnd.h"

#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>

#include "common/time_parts.h"
#include "kestrel/ui/monitors/list_model.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {
const std::vector<int> kEventWidths = {200, 160, 600};
}  // namespace

// For example, source "D1" with content "x" gives "Source:D1\r\nContent:x\r\n".
std::string EventClipboardText(const std::string& source, const std::string& content) {
    return "Source:" + source + "\r\nContent:" + content + "\r\n";
}

COPCEventWnd::COPCEventWnd(CEventStore& store, QWidget* parent)
    : QWidget(parent, Qt::Window), store_(store) {
    setObjectName("EventWindow");
    setWindowTitle(QTr("OPC Alarm & Event"));
    resize(960, 360);
    auto cell = [this](int row, int column) {
        const Row& r = rows_[static_cast<size_t>(row)];
        return QText(column == 0 ? r.time : column == 1 ? r.source : r.content);
    };
    model_ = new CListModel({QTr("时间"), QTr("来源"), QTr("内容")}, cell, this);
    view_ = MakeListView(model_, kEventWidths, this);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A new menu is built for each request, reflecting the current selection, and is deleted after
    // exec returns.
    connect(view_, &QWidget::customContextMenuRequested, this, [this](QPoint p) {
        QMenu* menu = ContextMenu();
        menu->exec(view_->viewport()->mapToGlobal(p));
        menu->deleteLater();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    store_.Subscribe(this);
}

COPCEventWnd::~COPCEventWnd() {
    store_.Unsubscribe(this);
}

void COPCEventWnd::OnEventBatch(const EventBatch& batch) {
    // A null batch is ignored.
    if (!batch) return;
    for (const COPCEventRecord& record : *batch) Add(record);
}

void COPCEventWnd::Add(const COPCEventRecord& record) {
    kept_.push_back(record);
    // kept_ drops its oldest record one at a time, independently of the shown rows.
    if (kept_.size() > kMaxKept) kept_.pop_front();
    // When the new row would bring rows_ up to kClearAtRow, every shown row is dropped first and
    // the model is told to reset, so the list restarts with this row.
    const bool cleared = rows_.size() + 1 >= kClearAtRow;
    if (cleared) rows_.clear();
    // The time shown is the moment the row is added. The content falls back to event_json when the
    // record carries no JSON.
    rows_.push_back(Row{TimeStampText(LocalPartsNow()), record.device,
                        record.json.empty() ? event_json(record) : record.json});
    model_->Update(static_cast<int>(rows_.size()), cleared);
    view_->scrollToBottom();
}

void COPCEventWnd::Toggle() {
    setVisible(!isVisible());
    if (isVisible()) raise();
}

int COPCEventWnd::SelectedRow() const {
    const QModelIndexList rows = view_->selectionModel()->selectedRows();
    // Returns the first selected row, or -1 when nothing is selected or the index lies beyond
    // rows_.
    if (rows.isEmpty()) return -1;
    const int row = rows.front().row();
    return row < static_cast<int>(rows_.size()) ? row : -1;
}

QMenu* COPCEventWnd::ContextMenu() {
    auto* menu = new QMenu(this);
    // The copy item appears only when a valid row is selected; clearing is always offered.
    if (SelectedRow() >= 0) menu->addAction(QTr("复制到剪切板"), this, [this] { CopySelected(); });
    menu->addAction(QTr("清空"), this, &COPCEventWnd::ClearAll);
    return menu;
}

bool COPCEventWnd::CopySelected() {
    const int row = SelectedRow();
    if (row < 0) return false;
    const Row& r = rows_[static_cast<size_t>(row)];
    QApplication::clipboard()->setText(QText(EventClipboardText(r.source, r.content)));
    return true;
}

void COPCEventWnd::ClearAll() {
    // Both the kept records and the shown rows are emptied, and the model is reset to zero rows.
    kept_.clear();
    rows_.clear();
    model_->Update(0, true);
}

}  // namespace kestrel
