#pragma once
// CViewGridBase: what both point-table views share: the top bar, the grid on a virtual table
// model, the paging bar over the group's page set, and the column widths kept in the device's
// width record.
#include <QTableView>
#include <QWidget>
#include <set>

#include "kestrel/ui/views/page_set.h"
#include "kestrel/ui/views/view_actions.h"

namespace kestrel {

class CGridTableModel;
class CViewGridBottomWnd;
class CViewGridTopWnd;
class IBaseGroup;
struct CColumnWidths;
struct ColumnDef;

// The grid: a table view whose double click on some columns is a command, not an edit.
class CViewGrid : public QTableView {
    Q_OBJECT
  public:
    using QTableView::QTableView;
    std::set<int> double_click_columns;
    bool Editing() const { return state() == EditingState; }

  protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
};

class CViewGridBase : public QWidget {
    Q_OBJECT
  public:
    static inline const QColor kViewBackground{232, 242, 242};
    static constexpr int kMinColumnWidth = 10;
    static constexpr int kMaxColumnWidth = 600;

    ~CViewGridBase() override;

    IBaseGroup& Group() const { return group_; }
    CPageSet& Pages() { return pages_; }
    CViewGridTopWnd* TopBar() const { return top_; }
    CViewGridBottomWnd* BottomBar() const { return bottom_; }
    CViewGrid* Grid() const { return grid_; }
    CGridTableModel* Model() const { return model_; }

    // A paging button of the bottom bar.
    void OnPageCommand(int id, int page);
    // Cuts the group into pages again and shows the first.
    void RebuildPages();
    // Writes the present column widths into the device's width record.
    void StoreColumnWidths();

  protected:
    CViewGridBase(IBaseGroup& group, CColumnWidths& widths, int page_size, ViewActions actions,
                  QWidget* parent);
    // Called by the derived view once its model is made.
    void SetUp(CGridTableModel* model);
    // Fills the page on show into the grid and the bar.
    void ShowPage();
    // Applies the widths of the record to the columns the model has.
    void ApplyColumnWidths();
    virtual const ColumnDef& ColumnAt(int column) const = 0;
    virtual int DefaultColumns() const = 0;
    void OnHelp();

    IBaseGroup& group_;
    CColumnWidths& widths_;
    ViewActions actions_;
    CPageSet pages_;
    CViewGridTopWnd* top_ = nullptr;
    CViewGrid* grid_ = nullptr;
    CViewGridBottomWnd* bottom_ = nullptr;
    CGridTableModel* model_ = nullptr;
    // Set while the columns are set up, so the sizes the header gives them on the way are not
    // taken for the user's.
    bool applying_widths_ = false;

  private:
    void ApplyPageSize();
};

}  // namespace kestrel
