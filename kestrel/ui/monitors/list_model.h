#pragma once
// CListModel: a read-only table over rows that live elsewhere (a core model, a ring of records).
// The view asks for the cells it draws; nothing is copied per row. The owner says when the rows
// changed with Update(), which turns that into the fewest notifications the view needs.
#include <QAbstractTableModel>
#include <QStringList>
#include <QTableView>
#include <functional>
#include <vector>

namespace kestrel {

class CListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // The text of a cell; `row` counts from the oldest row.
    using CellText = std::function<QString(int row, int column)>;
    // Any other role of a row (colours); an invalid QVariant for the default.
    using RowRole = std::function<QVariant(int row, int role)>;

    CListModel(QStringList headers, CellText cell, QObject* parent);
    void SetRowRole(RowRole role) { row_role_ = std::move(role); }

    // The rows are now `rows` long. Rows beyond the old count were appended; with `replaced` the
    // old rows no longer hold what they held (a clear, a ring that moved on).
    void Update(int rows, bool replaced);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    QStringList headers_;
    CellText cell_;
    RowRole row_role_;
    int rows_ = 0;
};

// A list view over `model` as the monitor windows show one: whole-row selection of one row, no
// editing, fixed row height, the given initial column widths.
QTableView* MakeListView(CListModel* model, const std::vector<int>& widths, QWidget* parent);

}  // namespace kestrel
