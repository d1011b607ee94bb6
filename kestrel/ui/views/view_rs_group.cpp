/*
 * Implements the editable point table of a device group. Top-bar buttons, context-menu items,
 * double clicks and keys lead to handlers. These call the injected ViewActions for dialogs and CSV
 * files, and the edit-model functions for cell rules, batches, flags and deletion, then tell the
 * model which cells changed. Any model reset, data change or row insertion recomputes the Modbus
 * address overlaps, which are marked in the grid and counted in the bottom bar. The rich or simple
 * column layout is one process-wide flag, so switching it in one view sets the layout for views
 * built later.
 */
#include "kestrel/ui/views/view_rs_group.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <algorithm>

#include "kestrel/project/csv_point_table.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/views/batch_fill.h"
#include "kestrel/ui/views/cell_rules.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/grid_model.h"
#include "kestrel/ui/views/modbus_addresses.h"
#include "kestrel/ui/views/view_grid_bars.h"

namespace kestrel {

namespace {

// Name, description and item id are the columns given to CBatchSeries with its last flag set.
bool SplitColumn(int column) {
    return column == kEditName || column == kEditDescription || column == kEditItemId;
}

// Columns a batch step leaves alone: those nobody types into, and under "相同" the name (it
// would only give duplicates) and the two flags.
bool BatchSkips(int column, int mode) {
    // Number and info are skipped in every mode.
    if (column == kEditNumber || column == kEditInfo) return true;
    return mode == kStepSame &&
           (column == kEditName || column == kEditActive || column == kEditWritable);
}

}  // namespace

// A function-local static: it starts as rich and keeps the last choice for the rest of the
// process.
bool& RichGridLayout() {
    static bool rich = true;
    return rich;
}

CViewRSGroup::CViewRSGroup(CRSGroup& group, CColumnWidths& widths, int page_size,
                           ViewActions actions, QWidget* parent)
    : CViewGridBase(group, widths, page_size, std::move(actions), parent) {
    auto* model = new CGridTableModel(CGridTableModel::Kind::kEdit, &group, this);
    // A new view starts with the layout last chosen in any view.
    model->SetColumnCount(RichGridLayout() ? kEditRichColumns : kEditSimpleColumns);
    connect(model, &CGridTableModel::EditRefused, this,
            [this](const QString& message) { ShowNotice(this, message, true); });
    // Double clicks on number, active and writable act as commands in OnDoubleClicked instead of
    // opening an editor.
    grid_->double_click_columns = {kEditNumber, kEditActive, kEditWritable};
    connect(grid_, &QAbstractItemView::doubleClicked, this, &CViewRSGroup::OnDoubleClicked);
    // The filter sees the grid's key presses first, for copy, paste and delete.
    grid_->installEventFilter(this);
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu* menu = ContextMenu();
        menu->exec(grid_->viewport()->mapToGlobal(pos));
        // deleteLater runs after exec has returned and the chosen action's slot has run.
        menu->deleteLater();
    });
    connect(top_, &CViewGridTopWnd::Command, this, &CViewRSGroup::OnCommand);
    // Each button is enabled only when its action is filled in.
    top_->Button(kTopValidate)->setEnabled(static_cast<bool>(actions_.validate));
    top_->Button(kTopOnlineSelect)->setEnabled(static_cast<bool>(actions_.online_select));
    top_->Button(kTopNew)->setEnabled(static_cast<bool>(actions_.new_tag));
    top_->Button(kTopBatch)->setEnabled(static_cast<bool>(actions_.batch_dialog));
    UpdateLayoutButton();
    // SetUp runs after the column count is set, so the first width pass and page fill see the
    // right columns.
    SetUp(model);
    // Whatever changes a row (typing, batches, dialogs, paging, imports) shows in the model.
    auto update = [this] { UpdateOverlaps(); };
    // Connected after SetUp, so the initial fill does not reach UpdateOverlaps. That is why it is
    // called once by hand below.
    connect(model, &QAbstractItemModel::modelReset, this, update);
    connect(model, &QAbstractItemModel::dataChanged, this, update);
    connect(model, &QAbstractItemModel::rowsInserted, this, update);
    UpdateOverlaps();
}

void CViewRSGroup::UpdateOverlaps() {
    std::unordered_set<const IBaseTag*> overlapping =
        OverlappingProjectTags(static_cast<const CRSGroup&>(group_));
    int count = 0;
    // The count covers only tags of this group, whatever else the set holds.
    for (const auto& tag : group_.tags) count += overlapping.count(tag.get()) != 0 ? 1 : 0;
    model_->SetOverlapping(std::move(overlapping));
    bottom_->ShowOverlaps(count);
    // Repaints the viewport so cells redraw with the new set without a model signal. A dataChanged
    // signal would call this method again through the connections above.
    grid_->viewport()->update();
}

CRSGroup& CViewRSGroup::EditGroup() const {
    return static_cast<CRSGroup&>(group_);
}

const ColumnDef& CViewRSGroup::ColumnAt(int column) const {
    return EditColumnDef(column);
}

int CViewRSGroup::DefaultColumns() const {
    return kEditRichColumns;
}

void CViewRSGroup::OnCommand(int id) {
    // Top-bar ids and context-menu ids share this switch, so both routes do the same work.
    switch (id) {
        case kTopValidate:
            Validate();
            break;
        case kTopOnlineSelect:
            if (actions_.online_select) actions_.online_select(this, EditGroup());
            break;
        case kTopNew:
        case kCmdNew:
            NewTag();
            break;
        case kTopDelete:
        case kCmdDelete:
            DeleteSelected();
            break;
        case kTopBatch: {
            BatchStep step;
            // The step is applied only when an action exists and the dialog returns OK.
            if (actions_.batch_dialog && actions_.batch_dialog(this, step)) {
                ApplyBatch(step.mode, step.interval);
            }
            break;
        }
        case kTopMinusOne:
        case kCmdBatchDecrease:
            ApplyBatch(kStepDecrease, 1.0);
            break;
        case kTopPlusOne:
        case kCmdBatchIncrease:
            ApplyBatch(kStepIncrease, 1.0);
            break;
        case kTopSame:
        case kCmdBatchSame:
            ApplyBatch(kStepSame, 1.0);
            break;
        case kTopLayout:
            SwitchLayout();
            break;
        case kTopHelp:
            OnHelp();
            break;
        case kCmdProperties:
            // Properties from the menu acts on the row of the current cell.
            EditFocusedTag(grid_->currentIndex().row());
            break;
        case kCmdImportCsv:
            ImportCsv();
            break;
        case kCmdExportCsv:
            ExportCsv();
            break;
        default:
            break;
    }
}

QMenu* CViewRSGroup::ContextMenu() {
    auto* menu = new QMenu(this);
    auto add = [&](int id, const char* text, bool enabled) {
        QAction* a = menu->addAction(QTr(text));
        a->setData(id);
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    };
    // `focused` means the current cell's row holds a tag. The properties item also needs the edit
    // action.
    const bool focused = model_->TagAt(grid_->currentIndex().row()) != nullptr;
    add(kCmdProperties, "属性", focused && static_cast<bool>(actions_.edit_tag));
    add(kCmdNew, "新建", static_cast<bool>(actions_.new_tag));
    menu->addSeparator();
    add(kCmdImportCsv, "当前页面:导入csv...", static_cast<bool>(actions_.import_csv));
    add(kCmdExportCsv, "当前页面:导出csv...", static_cast<bool>(actions_.export_csv));
    menu->addSeparator();
    // The batch items are always enabled. With no usable selection, ApplyBatch changes nothing.
    add(kCmdBatchSame, "批量设置: 相同", true);
    add(kCmdBatchIncrease, "批量设置: 递增1", true);
    add(kCmdBatchDecrease, "批量设置: 递减1", true);
    return menu;
}

void CViewRSGroup::ApplyBatch(int mode, double interval) {
    CRSGroup& group = EditGroup();
    QString refusal;
    // Within each selected rectangle, the top row's cell seeds a series per column, and each row
    // below gets the next value.
    for (const QItemSelectionRange& range : grid_->selectionModel()->selection()) {
        const int top = range.top();
        for (int column = range.left(); column <= range.right(); ++column) {
            // A skipped column, or a rectangle one row tall, has nothing to fill.
            if (BatchSkips(column, mode) || range.bottom() == top) continue;
            IBaseTag* first = model_->TagAt(top);
            if (first == nullptr) continue;
            // The seed is the top cell's edit text. Mode and interval decide how each following
            // value is derived from it.
            CBatchSeries series(
                StdText(model_->data(model_->index(top, column), Qt::EditRole).toString()), mode,
                interval, SplitColumn(column));
            for (int row = top + 1; row <= range.bottom(); ++row) {
                IBaseTag* tag = model_->TagAt(row);
                // A row without a tag ends this column, since the rows after it have no tags
                // either.
                if (tag == nullptr) break;
                // Every cell passes the rules of a typed cell, so names stay valid and unique.
                const CellEdit result = ApplyEditCell(group, *tag, column, series.Next());
                const char* message = CellEditMessage(result);
                // Only the first refusal's message is kept.
                if (message != nullptr && refusal.isEmpty()) refusal = QTr(message);
            }
        }
        // The whole rectangle, top row included, is signalled as changed once.
        model_->CellsChanged(top, range.left(), range.bottom(), range.right());
    }
    // One notice for the whole step, not one per refused cell.
    if (!refusal.isEmpty()) ShowNotice(this, refusal, true);
}

void CViewRSGroup::CopyFocusedTag() {
    // Remembers the tag of the current row, which may be null when the row has none.
    copy_source_.Set(model_->TagAt(grid_->currentIndex().row()));
}

void CViewRSGroup::PasteTag() {
    // Only a non-null result is shown as an added tag.
    if (CRSTag* tag = copy_source_.Paste(EditGroup())) ShowAddedTag(tag);
}

void CViewRSGroup::ShowAddedTag(IBaseTag* tag) {
    // The new tag joins the page on show without a rebuild, so the user stays on this page and
    // sees it at the bottom.
    pages_.AppendToCurrent(tag);
    model_->AppendRow(tag);
    grid_->scrollToBottom();
}

void CViewRSGroup::DeleteSelected() {
    std::vector<int> rows;
    for (const QModelIndex& index : grid_->selectionModel()->selectedIndexes()) {
        rows.push_back(index.row());
    }
    // selectedIndexes yields one entry per cell, so rows repeat. Sorting and unique leave each row
    // once, from top to bottom.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<IBaseTag*> victims;
    for (int row : rows) {
        if (IBaseTag* tag = model_->TagAt(row)) victims.push_back(tag);
    }
    // With no tagged row selected, nothing is asked.
    if (victims.empty()) return;
    if (!AskYesNo(this, QTr("请确认将要执行的删除操作, 是否继续?"))) return;
    // Each tag about to be deleted is passed to the copy source's Forget before deletion.
    for (IBaseTag* tag : victims) copy_source_.Forget(tag);
    // The rows go before their tags, so the table never shows a deleted tag.
    const int page = pages_.Current();
    // Empties the model first, so no row points at a tag while it is being deleted.
    model_->SetRows({}, 1);
    DeleteTags(EditGroup(), victims);
    pages_.Build(group_.tags);
    // Asks the page set to jump back to the page index shown before the delete.
    pages_.Go(kPageJump, page);
    ShowPage();
}

void CViewRSGroup::OnDoubleClicked(const QModelIndex& index) {
    IBaseTag* tag = model_->TagAt(index.row());
    if (tag == nullptr) return;
    switch (index.column()) {
        case kEditNumber:
            EditFocusedTag(index.row());
            break;
        case kEditActive:
            // Only the toggled cell is signalled as changed.
            ToggleTagFlag(EditGroup(), *tag, kTagActive);
            model_->CellsChanged(index.row(), index.column(), index.row(), index.column());
            break;
        case kEditWritable:
            ToggleTagFlag(EditGroup(), *tag, kTagWritable);
            model_->CellsChanged(index.row(), index.column(), index.row(), index.column());
            break;
        default:
            break;
    }
}

void CViewRSGroup::EditFocusedTag(int row) {
    auto* tag = static_cast<CRSTag*>(model_->TagAt(row));
    if (tag == nullptr || !actions_.edit_tag) return;
    if (actions_.edit_tag(this, *tag)) {
        // A renamed tag must be found under its new name.
        EditGroup().RebuildNameIndex();
        // Every column of the row is signalled, because the dialog may have changed any field.
        model_->CellsChanged(row, 0, row, model_->columnCount() - 1);
    }
}

void CViewRSGroup::NewTag() {
    if (!actions_.new_tag) return;
    if (CRSTag* tag = actions_.new_tag(this, EditGroup())) ShowAddedTag(tag);
}

void CViewRSGroup::OnTagsAdded(CRSGroup* group, int count) {
    // Signals for another group, or with nothing added, are ignored.
    if (group == &EditGroup() && count > 0) RebuildPages();
}

void CViewRSGroup::SwitchLayout() {
    // The old layout's widths are saved first so the record keeps them.
    StoreColumnWidths();
    RichGridLayout() = !RichGridLayout();
    // Keeps header resizes during the column-count change from being recorded as the user's
    // widths.
    applying_widths_ = true;
    model_->SetColumnCount(RichGridLayout() ? kEditRichColumns : kEditSimpleColumns);
    applying_widths_ = false;
    UpdateLayoutButton();
    // ShowPage reloads the rows and applies the recorded widths to the new set of columns.
    ShowPage();
}

void CViewRSGroup::UpdateLayoutButton() {
    // The caption names the layout in effect.
    top_->Button(kTopLayout)->setText(QTr(RichGridLayout() ? "丰富视图" : "简洁视图"));
}

void CViewRSGroup::Validate() {
    if (!actions_.validate) return;
    actions_.validate(this, EditGroup(), pages_.CurrentPage());
    // kEditInfo is passed as both first and last column, so only the info column is redrawn.
    model_->CellsChanged(kEditInfo, kEditInfo);
}

void CViewRSGroup::ImportCsv() {
    if (!actions_.import_csv) return;
    // The filter string also serves as the dialog's caption.
    const QString chosen = QFileDialog::getOpenFileName(this, QString(kCsvFileFilter), QString(),
                                                        QString(kCsvFileFilter));
    if (chosen.isEmpty()) return;
    QString message;
    const bool read = actions_.import_csv(this, StdText(chosen), EditGroup(), message);
    if (read) {
        copy_source_.Set(nullptr);  // the import may have deleted it
        RebuildPages();
        // Puts the current cell on the name of the first row.
        grid_->setCurrentIndex(model_->index(0, kEditName));
    }
    if (!message.isEmpty()) ShowNotice(this, message);
}

void CViewRSGroup::ExportCsv() {
    if (!actions_.export_csv) return;
    const QString chosen = QFileDialog::getSaveFileName(this, QString(kCsvFileFilter), QString(),
                                                        QString(kCsvFileFilter));
    if (chosen.isEmpty()) return;
    // The name is normalised here too, so the message reports the file that was written.
    const std::string path = CsvFileName(StdText(chosen));
    const int result = actions_.export_csv(path, EditGroup());
    ShowNotice(this, QText(CsvExportMessage(result, path, EditGroup().tags.size())), result != 0);
}

bool CViewRSGroup::eventFilter(QObject* watched, QEvent* event) {
    // Only acts outside cell editing, so these keys keep their usual meaning inside an editor.
    if (watched == grid_ && event->type() == QEvent::KeyPress && !grid_->Editing()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy)) {
            CopyFocusedTag();
            // Returning true consumes the key, so the grid does not handle it as well.
            return true;
        }
        if (key->matches(QKeySequence::Paste)) {
            PasteTag();
            return true;
        }
        if (key->key() == Qt::Key_Delete) {
            DeleteSelected();
            return true;
        }
    }
    return CViewGridBase::eventFilter(watched, event);
}

}  // namespace kestrel
