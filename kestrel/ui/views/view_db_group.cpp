/*
 * Shows a run group's tags with their live values. Only the help button is active. A timer owned
 * by the view fires every kRefreshMs and redraws the value columns of the rows on show, and the
 * timer goes away with the view.
 */
#include "kestrel/ui/views/view_db_group.h"

#include <QPushButton>
#include <QTimer>

#include "kestrel/tagdb/run_model.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/grid_model.h"
#include "kestrel/ui/views/view_grid_bars.h"

namespace kestrel {

CViewDbGroup::CViewDbGroup(CDbGroup& group, CColumnWidths& widths, int page_size,
                           ViewActions actions, QWidget* parent)
    : CViewGridBase(group, widths, page_size, std::move(actions), parent) {
    // Only "帮助" works here: the run model is not edited.
    for (int id = kTopValidate; id <= kTopSame; ++id) top_->Button(id)->setEnabled(false);
    // The loop above depends on the ids from kTopValidate to kTopSame being consecutive (2000 to
    // 2007). The layout button is hidden instead of disabled.
    top_->Button(kTopLayout)->hide();
    connect(top_, &CViewGridTopWnd::Command, this, [this](int id) {
        if (id == kTopHelp) OnHelp();
    });
    SetUp(new CGridTableModel(CGridTableModel::Kind::kRun, nullptr, this));
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CViewDbGroup::RefreshValues);
    timer_->start(kRefreshMs);
}

const ColumnDef& CViewDbGroup::ColumnAt(int column) const {
    return RunColumnDef(column);
}

int CViewDbGroup::DefaultColumns() const {
    return kRunColumns;
}

void CViewDbGroup::RefreshValues() {
    // Signals only the columns from kRunValue to kRunUpdates as changed.
    model_->CellsChanged(kRunValue, kRunUpdates);
}

}  // namespace kestrel
