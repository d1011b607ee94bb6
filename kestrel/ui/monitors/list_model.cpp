/*
 * Backs the monitor lists with a table model that copies nothing. The owner keeps the rows and
 * reports their new count through Update. The view pulls each display cell through the CellText
 * callback and any other role through the optional RowRole callback. rows_ is the count the view
 * was last told, and data answers nothing at or past it, so the callbacks only see rows the owner
 * has announced. MakeListView builds the one table style all the monitors share.
 */
#include "kestrel/ui/monitors/list_model.h"

#include <QHeaderView>

namespace kestrel {

CListModel::CListModel(QStringList headers, CellText cell, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)), cell_(std::move(cell)) {}

// Picks the lightest notice that fits. A shrink, or a replace that also changes the count, resets
// the view: 1000 rows cleared down to 1 becomes a reset. A replace at the same count repaints
// every cell, as when a full ring of 1000 moves on. A grow without a replace inserts only the new
// rows, so going from 5 to 8 inserts rows 5 to 7.
void CListModel::Update(int rows, bool replaced) {
    if (rows < rows_ || (replaced && rows != rows_)) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    if (replaced && rows_ > 0) {
        emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
        return;
    }
    if (rows == rows_) return;
    beginInsertRows(QModelIndex(), rows_, rows - 1);
    rows_ = rows;
    endInsertRows();
}

int CListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int CListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant CListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_) return {};
    if (role == Qt::DisplayRole) return cell_(index.row(), index.column());
    // Only non-display roles reach RowRole, and without one they return an invalid QVariant.
    if (row_role_) return row_role_(index.row(), role);
    return {};
}

QVariant CListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < headers_.size())
        return headers_[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

QTableView* MakeListView(CListModel* model, const std::vector<int>& widths, QWidget* parent) {
    auto* view = new QTableView(parent);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setShowGrid(true);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    // A fixed row height lets the view skip measuring rows: thousands of rows stay cheap.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
    view->horizontalHeader()->setHighlightSections(false);
    for (size_t i = 0; i < widths.size(); ++i) view->setColumnWidth(static_cast<int>(i), widths[i]);
    return view;
}

}  // namespace kestrel
