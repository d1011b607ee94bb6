#pragma once
// CGridTableModel: the rows of the page on show, read from the tags themselves whenever the
// table asks (no copy of any cell is kept). The edit and run views differ only in their columns,
// their colours and what typing into a cell does.
#include <QAbstractTableModel>
#include <QColor>
#include <unordered_set>
#include <vector>

namespace kestrel {

class CRSGroup;
class IBaseTag;

class CGridTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum class Kind { kEdit, kRun };
    static inline const QColor kNameToInfoBackground{234, 244, 244};
    // The address cell of a tag whose Modbus registers overlap another tag's.
    static inline const QColor kOverlapBackground{255, 190, 190};

    // `group` is the edit group for an edit model (null for a run model).
    CGridTableModel(Kind kind, CRSGroup* group, QObject* parent = nullptr);

    // Shows `rows`, numbered from `first_number`.
    void SetRows(const std::vector<IBaseTag*>& rows, int first_number);
    // A row added at the end of the page on show.
    void AppendRow(IBaseTag* tag);
    void SetColumnCount(int columns);
    IBaseTag* TagAt(int row) const;
    const std::vector<IBaseTag*>& Rows() const { return rows_; }
    // Repaints the cells of `columns` first..last over every row.
    void CellsChanged(int first_column, int last_column);
    void CellsChanged(int top, int left, int bottom, int right);
    // Tags whose address cell is marked as overlapping (edit model); the view repaints.
    void SetOverlapping(std::unordered_set<const IBaseTag*> tags) {
        overlapping_ = std::move(tags);
    }
    bool Overlapping(const IBaseTag* tag) const { return overlapping_.count(tag) != 0; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  signals:
    // A typed value was refused; `message` is translated.
    void EditRefused(const QString& message);

  private:
    bool Editable(int column) const;

    Kind kind_;
    CRSGroup* group_;
    std::vector<IBaseTag*> rows_;
    int first_number_ = 1;
    int columns_;
    std::unordered_set<const IBaseTag*> overlapping_;
};

}  // namespace kestrel
