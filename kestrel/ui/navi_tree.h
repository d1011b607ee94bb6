#pragma once
// CMainPanelNaviTreeCtrl: the navigation tree. The edit root lists the edit model's devices and
// groups (a device whose point table is not read yet shows "nothing" until it is expanded); the
// run root lists the run model. Selecting a group opens its point table in the view area; the
// context menus create, delete and edit objects and start and stop run devices.
#include <QTreeWidget>

namespace kestrel {

class CMainFrame;
class CRSDevice;
class CRSGroup;
class CDbDevice;
class CDbGroup;

enum NaviKind : int {
    kNaviEditRoot = 1,
    kNaviEditDevice = 2,
    kNaviEditGroup = 3,
    kNaviRunRoot = 4,
    kNaviRunDevice = 5,
    kNaviRunGroup = 6,
};

class CMainPanelNaviTreeCtrl : public QTreeWidget {
    Q_OBJECT
  public:
    static constexpr const char* kPlaceholder = "nothing";

    CMainPanelNaviTreeCtrl(CMainFrame& frame, QWidget* parent);

    // Shows the root of the current state with its objects.
    void Rebuild();
    // Item texts follow renamed objects.
    void RefreshTexts();
    // Runs a tree command (new, delete, properties, folder, start, stop, status) on the selected
    // item.
    void OnCommand(int id);
    // The context menu of an item, as a right click shows it.
    QMenu* ContextMenuFor(QTreeWidgetItem* item);

    static NaviKind KindOf(const QTreeWidgetItem* item);
    static void* ObjectOf(const QTreeWidgetItem* item);
    QTreeWidgetItem* ItemFor(const void* object) const;

    // The open view shows a point table with changes not yet written.
    bool ViewHasUnsavedChanges() const;
    // The device of the selected edit item (itself or its group's), or null.
    CRSDevice* SelectedEditDevice() const;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, NaviKind kind, void* object,
                             const std::string& text);
    void FillEditDevice(QTreeWidgetItem* item, CRSDevice& device);
    void FillRunDevice(QTreeWidgetItem* item, CDbDevice& device);
    void OnExpanded(QTreeWidgetItem* item);
    void OnCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    enum class Leave { kGo, kStay, kDiscard };
    // Settles the changes of the view being left (the save question).
    Leave LeaveView(QTreeWidgetItem* previous);
    // "No" on the save question: the group left is read again from the file, then `target`
    // (the object of the item chosen) is selected.
    void Discard(CRSGroup* group, const void* target);
    void OpenViewFor(QTreeWidgetItem* item);
    void NewObject(QTreeWidgetItem* item);
    void DeleteObject(QTreeWidgetItem* item);
    void Properties(QTreeWidgetItem* item);
    void OpenFolder(QTreeWidgetItem* item);
    void StartStop(QTreeWidgetItem* item, bool start);

    CMainFrame& frame_;
    QTreeWidgetItem* view_item_ = nullptr;  // the item whose view is open
    bool reverting_ = false;
};

}  // namespace kestrel
