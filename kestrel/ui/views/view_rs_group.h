#pragma once
// CViewRSGroup: the point table of an edit group. Cells are edited one at a time or in batches,
// tags are created, copied, deleted and imported; every change marks the group's device changed,
// so the tree's save question and the save command see it.
#include "kestrel/ui/views/tag_clipboard.h"
#include "kestrel/ui/views/view_grid_base.h"

class QMenu;

namespace kestrel {

class CRSGroup;

// The layout of every edit view: rich (13 columns) or simple (8). Program-wide, not stored.
bool& RichGridLayout();

class CViewRSGroup : public CViewGridBase {
    Q_OBJECT
  public:
    CViewRSGroup(CRSGroup& group, CColumnWidths& widths, int page_size, ViewActions actions,
                 QWidget* parent = nullptr);

    CRSGroup& EditGroup() const;
    // A top-bar button or a context-menu command.
    void OnCommand(int id);
    // The grid's context menu (the caller owns it).
    QMenu* ContextMenu();
    // Applies a batch step to every selected rectangle of cells.
    void ApplyBatch(int mode, double interval);
    // Ctrl+C and Ctrl+V: the focused row's tag becomes the copy source / a copy is appended.
    void CopyFocusedTag();
    void PasteTag();
    // Asks, then deletes the tags of the selected rows.
    void DeleteSelected();
    const CTagCopySource& CopySource() const { return copy_source_; }
    // Tags were added to `group` from elsewhere (the tag selection window).
    void OnTagsAdded(CRSGroup* group, int count);
    // Marks the address cells of tags whose Modbus addresses overlap another tag's of the
    // project and shows how many of this group's do; runs after every change the model shows.
    void UpdateOverlaps();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    const ColumnDef& ColumnAt(int column) const override;
    int DefaultColumns() const override;

  private:
    void OnDoubleClicked(const QModelIndex& index);
    void SwitchLayout();
    void UpdateLayoutButton();
    void NewTag();
    void EditFocusedTag(int row);
    void Validate();
    void ImportCsv();
    void ExportCsv();
    // Shows a tag added at the end of the group as the last row of the page and scrolls to it.
    void ShowAddedTag(IBaseTag* tag);

    CTagCopySource copy_source_;
};

}  // namespace kestrel
