/*
 * Lays out the shared point-table view: top bar, grid and bottom bar stacked, with the model
 * supplied by the derived view through SetUp. SetUp sizes the columns from the device's width
 * record (filling the record on first use), cuts the group's tags into pages and shows the current
 * one. Every later page change goes through ShowPage, which loads the page's rows into the model
 * and applies the recorded widths again. While the code itself sizes columns, applying_widths_ is
 * set so those header resizes are not written back as the user's widths. The widths are stored
 * back into the record when the view is destroyed.
 */
#include "kestrel/ui/views/view_grid_base.h"

#include <QDesktopServices>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "kestrel/project/column_widths.h"
#include "kestrel/tagdb/base_model.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/grid_model.h"
#include "kestrel/ui/views/view_grid_bars.h"

namespace kestrel {

bool CViewGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // A double click on a listed column returns false, so no editor opens and a doubleClicked
    // handler can act instead. Other triggers and columns edit as usual.
    if (trigger == DoubleClicked && double_click_columns.count(index.column()) != 0) return false;
    return QTableView::edit(index, trigger, event);
}

CViewGridBase::CViewGridBase(IBaseGroup& group, CColumnWidths& widths, int page_size,
                             ViewActions actions, QWidget* parent)
    : QWidget(parent),
      group_(group),
      widths_(widths),
      actions_(std::move(actions)),
      pages_(page_size) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kViewBackground);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    top_ = new CViewGridTopWnd(this);
    grid_ = new CViewGrid(this);
    bottom_ = new CViewGridBottomWnd(this);
    layout->addWidget(top_);
    layout->addWidget(grid_, 1);
    layout->addWidget(bottom_);
    grid_->verticalHeader()->hide();
    grid_->verticalHeader()->setDefaultSectionSize(22);
    grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grid_->horizontalHeader()->setMinimumSectionSize(kMinColumnWidth);
    grid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid_->setSelectionBehavior(QAbstractItemView::SelectItems);
    grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                           QAbstractItemView::AnyKeyPressed);
    grid_->setWordWrap(false);
    // Grid lines and selection keep their contrast on a dark desktop theme.
    QPalette grid_pal = grid_->palette();
    grid_pal.setColor(QPalette::Base, Qt::white);
    grid_pal.setColor(QPalette::Text, Qt::black);
    grid_->setPalette(grid_pal);
    connect(bottom_, &CViewGridBottomWnd::Command, this, &CViewGridBase::OnPageCommand);
    // The address comes from the update server; until one is known the button leads nowhere.
    top_->Button(kTopHelp)->setEnabled(actions_.help_address && !actions_.help_address().empty());
}

CViewGridBase::~CViewGridBase() {
    // Storing widths here keeps the user's resizes after the view closes. The model and grid are
    // children of this widget and are only deleted after this body has run, so they can still be
    // read.
    StoreColumnWidths();
}

void CViewGridBase::SetUp(CGridTableModel* model) {
    model_ = model;
    grid_->setModel(model);
    // A value of 0 marks a record no view has filled yet.
    if (widths_.initialised == 0) {
        // The first view of this device leaves its own widths in the record.
        // A title longer than the width meant for it (an English one, say) is not cut.
        for (int c = 0; c < DefaultColumns(); ++c) {
            const int title =
                c < model->columnCount() ? grid_->horizontalHeader()->sectionSizeHint(c) : 0;
            // Each column takes the larger of its default width and its title's size hint. For
            // example, a default of 60 with a header hint of 95 records 95. Columns the model
            // lacks get only the default.
            widths_.Set(c, std::max(ColumnAt(c).default_width, title));
        }
        widths_.initialised = 1;
    }
    ApplyColumnWidths();
    // Connected after the first apply. From then on the user's drags are recorded, and sizes set
    // while applying_widths_ is true are skipped.
    connect(grid_->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column, int, int width) {
                if (!applying_widths_) widths_.Set(static_cast<size_t>(column), width);
            });
    pages_.Build(group_.tags);
    ShowPage();
}

void CViewGridBase::ApplyColumnWidths() {
    applying_widths_ = true;
    for (int c = 0; c < model_->columnCount(); ++c) {
        const size_t i = static_cast<size_t>(c);
        // A column with no entry in the record gets 80 pixels.
        grid_->setColumnWidth(c, i < widths_.widths.size() ? widths_.widths[i] : 80);
    }
    applying_widths_ = false;
}

void CViewGridBase::StoreColumnWidths() {
    // Before SetUp there is no model, so there is nothing to store.
    if (model_ == nullptr) return;
    for (int c = 0; c < model_->columnCount(); ++c) {
        widths_.Set(static_cast<size_t>(c), grid_->columnWidth(c));
    }
}

void CViewGridBase::ShowPage() {
    // `first` is the 1-based number of the page's first row. For example, page index 2 with 100
    // per page gives 201.
    const int first = pages_.Current() * pages_.PageSize() + 1;
    // A reset of the model may give the header its default sizes: the record keeps the widths.
    applying_widths_ = true;
    model_->SetRows(pages_.CurrentPage(), first);
    applying_widths_ = false;
    ApplyColumnWidths();
    bottom_->Show(pages_);
}

void CViewGridBase::RebuildPages() {
    pages_.Build(group_.tags);
    ShowPage();
}

void CViewGridBase::ApplyPageSize() {
    bool ok = false;
    const long long size = bottom_->SizeField()->text().trimmed().toLongLong(&ok);
    // Parsed as long long so that a very large entry fails the range check instead of wrapping
    // into an int. A rejected entry is replaced by the size in effect.
    if (!ok || !CPageSet::PageSizeValid(size)) {
        ShowNotice(this, QTr("每页点数有效范围: 30 - 10000"));
        bottom_->SizeField()->setText(QString::number(pages_.PageSize()));
        return;
    }
    pages_.SetPageSize(static_cast<int>(size));
    // The header says rebuilding shows the first page.
    RebuildPages();
}

void CViewGridBase::OnPageCommand(int id, int page) {
    if (id == kPageApply) {
        ApplyPageSize();
        return;
    }
    // Every other id, jump included, moves the page set. `page` is only meaningful for jump.
    pages_.Go(id, page);
    ShowPage();
}

void CViewGridBase::OnHelp() {
    // The address is looked up again when the button is pressed, so a missing action or an empty
    // address does nothing.
    if (!actions_.help_address) return;
    const std::string address = actions_.help_address();
    if (!address.empty()) QDesktopServices::openUrl(QUrl(QText(address)));
}

}  // namespace kestrel
