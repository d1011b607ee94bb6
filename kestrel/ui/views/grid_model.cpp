/*
 * Serves the page of tags on show to a Qt table view. Every cell text is produced on request from
 * the grid_columns functions, and the header titles are translated. Rows are tag pointers handed
 * in by the caller: SetRows resets the whole model, AppendRow inserts one row at the end, and
 * CellsChanged makes views re-read a block of cells. Edits go through setData. The run model
 * accepts only the update counter; the edit model passes the text to ApplyEditCell and reports
 * refusals through EditRefused.
 */
#include "kestrel/ui/views/grid_model.h"

#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/views/cell_rules.h"
#include "kestrel/ui/views/grid_columns.h"

namespace kestrel {

CGridTableModel::CGridTableModel(Kind kind, CRSGroup* group, QObject* parent)
    : QAbstractTableModel(parent),
      kind_(kind),
      group_(group),
      columns_(kind == Kind::kEdit ? kEditRichColumns : kRunColumns) {}

void CGridTableModel::SetRows(const std::vector<IBaseTag*>& rows, int first_number) {
    // A reset is used because the whole page is replaced, so views drop all indexes and
    // selections.
    beginResetModel();
    rows_ = rows;
    first_number_ = first_number;
    endResetModel();
}

void CGridTableModel::AppendRow(IBaseTag* tag) {
    const int row = static_cast<int>(rows_.size());
    // The new row's index is the old size, and the begin/end pair tells views about exactly that
    // row.
    beginInsertRows(QModelIndex(), row, row);
    rows_.push_back(tag);
    endInsertRows();
}

void CGridTableModel::SetColumnCount(int columns) {
    beginResetModel();
    columns_ = columns;
    endResetModel();
}

IBaseTag* CGridTableModel::TagAt(int row) const {
    // Any out-of-range row, including the -1 of an invalid index, gives null; data and setData
    // then treat the cell as empty.
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : nullptr;
}

void CGridTableModel::CellsChanged(int first_column, int last_column) {
    // With no rows there is no valid top-left index, so nothing is emitted.
    if (rows_.empty()) return;
    CellsChanged(0, first_column, static_cast<int>(rows_.size()) - 1, last_column);
}

void CGridTableModel::CellsChanged(int top, int left, int bottom, int right) {
    emit dataChanged(index(top, left), index(bottom, right), {Qt::DisplayRole, Qt::EditRole});
}

int CGridTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CGridTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columns_;
}

QVariant CGridTableModel::data(const QModelIndex& index, int role) const {
    const IBaseTag* tag = TagAt(index.row());
    if (tag == nullptr) return {};
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole: {
            // For example, with first_number 101, row 4 shows 105 in "序号".
            const int number = first_number_ + index.row();
            if (kind_ == Kind::kEdit) {
                std::string text = EditCellText(*tag, number, column);
                // An unknown point kind shows nothing (an empty source text is a catalogue's
                // header, not a message).
                return column == kEditKind && !text.empty() ? QTr(text) : QText(text);
            }
            // A run model treats every row as a CDbTag.
            std::string text = RunCellText(static_cast<const CDbTag&>(*tag), number, column);
            return column == kRunKind ? QTr(text) : QText(text);
        }
        case Qt::BackgroundRole: {
            // The overlap colour takes precedence over the band colour of the columns.
            if (kind_ == Kind::kEdit && column == kEditAddress && Overlapping(tag)) {
                return kOverlapBackground;
            }
            const int last = kind_ == Kind::kEdit ? int{kEditInfo} : int{kRunInfo};
            // Columns 1 through the info column get the tinted band; "序号" and, in the edit view,
            // the Modbus columns after the info column stay white.
            if (column >= 1 && column <= last) return kNameToInfoBackground;
            return QColor(Qt::white);
        }
        case Qt::ToolTipRole:
            if (kind_ == Kind::kEdit && column == kEditAddress && Overlapping(tag)) {
                return QTr("Modbus地址与其他标签点重叠");
            }
            return {};
        case Qt::ForegroundRole:
            // Set with the background, so a dark desktop theme keeps the cells readable.
            return QColor(Qt::black);
        default:
            return {};
    }
}

QVariant CGridTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    // A section beyond the current column count, such as a rich column while the simple layout is
    // shown, gives no title.
    if (section < 0 || section >= columns_) return {};
    return QTr(kind_ == Kind::kEdit ? EditColumnDef(section).title : RunColumnDef(section).title);
}

bool CGridTableModel::Editable(int column) const {
    if (kind_ == Kind::kRun) return column == kRunUpdates;
    // The description is read-only here; it matches Apply's default branch, which ignores it.
    return column != kEditNumber && column != kEditInfo && column != kEditDescription;
}

Qt::ItemFlags CGridTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && Editable(index.column())) f |= Qt::ItemIsEditable;
    return f;
}

bool CGridTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    IBaseTag* tag = TagAt(index.row());
    if (tag == nullptr || role != Qt::EditRole || !Editable(index.column())) return false;
    const std::string text = StdText(value.toString());
    if (kind_ == Kind::kRun) {
        uint32_t count = 0;
        // A counter that does not parse is refused without any message.
        if (!ParseUpdateCounter(text, count)) return false;
        static_cast<CDbTag*>(tag)->update_count = count;
        emit dataChanged(index, index);
        return true;
    }
    const CellEdit result = ApplyEditCell(*group_, *tag, index.column(), text);
    // The refusal message is emitted before returning false, and the view then keeps showing the
    // tag's old text.
    if (const char* message = CellEditMessage(result)) emit EditRefused(QTr(message));
    if (result != CellEdit::kChanged) return false;
    emit dataChanged(index, index);
    return true;
}

}  // namespace kestrel
