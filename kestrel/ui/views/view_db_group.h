#pragma once
// CViewDbGroup: the point table of a run group with the tags' live values. Once a second the
// value columns of the page on show are read again; typing into "更新" sets a tag's counter.
#include "kestrel/ui/views/view_grid_base.h"

class QTimer;

namespace kestrel {

class CDbGroup;

class CViewDbGroup : public CViewGridBase {
    Q_OBJECT
  public:
    static constexpr int kRefreshMs = 1000;

    CViewDbGroup(CDbGroup& group, CColumnWidths& widths, int page_size, ViewActions actions,
                 QWidget* parent = nullptr);

    // The timer's work: the four value columns of every row of the page are drawn again.
    void RefreshValues();
    QTimer* RefreshTimer() const { return timer_; }

  protected:
    const ColumnDef& ColumnAt(int column) const override;
    int DefaultColumns() const override;

  private:
    QTimer* timer_ = nullptr;
};

}  // namespace kestrel
