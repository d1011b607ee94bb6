/*
 * Builds and drives the navigation tree: each item stores its kind and a raw pointer to its model
 * object in two user-data roles, and every handler maps an item back to its object through them.
 * Rebuild fills either the edit root or the run root, depending on the application's edit state;
 * an edit device whose point table is not loaded gets a single placeholder child until OnExpanded
 * loads it and refills it. Before a new group's view opens, LeaveView asks whether to save the
 * edited group being left, and the answer decides between opening the view, restoring the old
 * item, or reverting later through Discard. The reverting_ flag makes OnCurrentChanged ignore the
 * selection changes the code causes itself while it clears, refills or reselects items.
 */
#include "kestrel/ui/navi_tree.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QLayout>
#include <QMenu>
#include <QTimer>
#include <QUrl>

#include "common/format.h"
#include "kestrel/app/app.h"
#include "kestrel/app/runtime_control.h"
#include "kestrel/core/i18n.h"
#include "kestrel/project/column_widths.h"
#include "kestrel/project/edit_commands.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/project/recent_settings.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ui/browse/background_job.h"
#include "kestrel/ui/caption_bar.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/device_dialogs/device_dialogs.h"
#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/monitors/rx_link_wnd.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/views/view_db_group.h"
#include "kestrel/ui/views/view_rs_group.h"

namespace kestrel {

namespace {

// The kind is stored as an int and the object as a quintptr on column 0, and both are read back by
// KindOf and ObjectOf.
constexpr int kKindRole = Qt::UserRole;
constexpr int kObjectRole = Qt::UserRole + 1;

}  // namespace

// Single selection keeps one current item, which is also the one whose view is open.
CMainPanelNaviTreeCtrl::CMainPanelNaviTreeCtrl(CMainFrame& frame, QWidget* parent)
    : QTreeWidget(parent), frame_(frame) {
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QTreeWidget::itemExpanded, this, &CMainPanelNaviTreeCtrl::OnExpanded);
    connect(this, &QTreeWidget::currentItemChanged, this,
            &CMainPanelNaviTreeCtrl::OnCurrentChanged);
}

// A null item yields NaviKind{}, which is 0 and matches no enumerator. Placeholder items carry the
// same 0, so every switch sends them to its default case.
NaviKind CMainPanelNaviTreeCtrl::KindOf(const QTreeWidgetItem* item) {
    return item == nullptr ? NaviKind{} : static_cast<NaviKind>(item->data(0, kKindRole).toInt());
}

// Reverses the quintptr stored by AddItem; a null item or a placeholder gives nullptr.
void* CMainPanelNaviTreeCtrl::ObjectOf(const QTreeWidgetItem* item) {
    return item == nullptr ? nullptr
                           : reinterpret_cast<void*>(item->data(0, kObjectRole).value<quintptr>());
}

// Walks every item, collapsed children included, and returns the first one whose stored pointer
// equals object, or null. Callers use it to find an item again after the items were recreated.
QTreeWidgetItem* CMainPanelNaviTreeCtrl::ItemFor(const void* object) const {
    for (QTreeWidgetItemIterator it(const_cast<CMainPanelNaviTreeCtrl*>(this)); *it; ++it) {
        if (ObjectOf(*it) == object) return *it;
    }
    return nullptr;
}

// The tree takes ownership of the new item, either as a top-level item or as a child of parent.
QTreeWidgetItem* CMainPanelNaviTreeCtrl::AddItem(QTreeWidgetItem* parent, NaviKind kind,
                                                 void* object, const std::string& text) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, QText(text));
    item->setData(0, kKindRole, static_cast<int>(kind));
    item->setData(0, kObjectRole, QVariant::fromValue(reinterpret_cast<quintptr>(object)));
    if (parent == nullptr) {
        addTopLevelItem(item);
    } else {
        parent->addChild(item);
    }
    return item;
}

// The clear() call emits currentItemChanged; reverting_ keeps that signal from asking the save
// question or opening views for deleted items.
void CMainPanelNaviTreeCtrl::Rebuild() {
    CKestrelApp& app = frame_.App();
    reverting_ = true;
    clear();
    view_item_ = nullptr;
    reverting_ = false;
    // Removes any open view and hides the caption, because no item is selected after the rebuild.
    OpenViewFor(nullptr);
    if (app.EditState()) {
        // The root's text is set afterwards with QTr, while AddItem passes its text through QText.
        QTreeWidgetItem* root = AddItem(nullptr, kNaviEditRoot, &app.EditModel(), "");
        root->setText(0, QTr("配置系统"));
        for (auto& d : app.EditModel().devices) {
            FillEditDevice(AddItem(root, kNaviEditDevice, d.get(), d->name), *d);
        }
        root->setExpanded(true);
    } else {
        QTreeWidgetItem* root = AddItem(nullptr, kNaviRunRoot, &app.RunModel(), "");
        root->setText(0, QTr("运行系统"));
        for (auto& d : app.RunModel().devices) {
            FillRunDevice(AddItem(root, kNaviRunDevice, d.get(), d->name), *d);
        }
        root->setExpanded(true);
    }
}

// Deleting the taken children first lets this run again on an already filled device, for example
// to replace the placeholder with the groups.
void CMainPanelNaviTreeCtrl::FillEditDevice(QTreeWidgetItem* item, CRSDevice& device) {
    qDeleteAll(item->takeChildren());
    if (!device.loaded) {
        // The point table is read when the user first opens the device.
        AddItem(item, NaviKind{}, nullptr, kPlaceholder);
        return;
    }
    for (auto& g : device.groups) AddItem(item, kNaviEditGroup, g.get(), g->name);
}

// Run devices have no lazy loading, so their groups are added once when Rebuild runs.
void CMainPanelNaviTreeCtrl::FillRunDevice(QTreeWidgetItem* item, CDbDevice& device) {
    for (auto& g : device.groups) AddItem(item, kNaviRunGroup, g.get(), g->name);
}

// Only an edit device still showing its placeholder is loaded here; once its groups are shown,
// later expansions return early.
void CMainPanelNaviTreeCtrl::OnExpanded(QTreeWidgetItem* item) {
    if (KindOf(item) != kNaviEditDevice) return;
    auto* device = static_cast<CRSDevice*>(ObjectOf(item));
    if (device->loaded) return;
    EnsurePointTable(frame_.App().EditProject(), *device);
    FillEditDevice(item, *device);
}

// Only device and group items follow their object's name; roots and placeholders keep their texts.
void CMainPanelNaviTreeCtrl::RefreshTexts() {
    for (QTreeWidgetItemIterator it(this); *it; ++it) {
        switch (KindOf(*it)) {
            case kNaviEditDevice:
            case kNaviRunDevice:
                (*it)->setText(0, QText(static_cast<IBaseDevice*>(ObjectOf(*it))->name));
                break;
            case kNaviEditGroup:
            case kNaviRunGroup:
                (*it)->setText(0, QText(static_cast<IBaseGroup*>(ObjectOf(*it))->name));
                break;
            default:
                break;
        }
    }
}

// Only edit group views can hold unsaved changes. A run group view, or no view at all, gives
// false.
bool CMainPanelNaviTreeCtrl::ViewHasUnsavedChanges() const {
    if (KindOf(view_item_) != kNaviEditGroup) return false;
    return static_cast<CRSGroup*>(ObjectOf(view_item_))->changed;
}

// For a group item, the device is the group's owner.
CRSDevice* CMainPanelNaviTreeCtrl::SelectedEditDevice() const {
    QTreeWidgetItem* item = currentItem();
    switch (KindOf(item)) {
        case kNaviEditDevice:
            return static_cast<CRSDevice*>(ObjectOf(item));
        case kNaviEditGroup:
            return static_cast<CRSDevice*>(static_cast<CRSGroup*>(ObjectOf(item))->owner);
        default:
            return nullptr;
    }
}

// Returns kGo when nothing was selected, when the item left is not the one whose view is open, or
// when that view has no changes. Yes saves, and a nonzero result keeps the user on the view. No
// discards the changes, and Cancel or closing the question stays.
CMainPanelNaviTreeCtrl::Leave CMainPanelNaviTreeCtrl::LeaveView(QTreeWidgetItem* previous) {
    if (previous == nullptr || previous != view_item_ || !ViewHasUnsavedChanges()) {
        return Leave::kGo;
    }
    auto* device = static_cast<CRSDevice*>(static_cast<CRSGroup*>(ObjectOf(previous))->owner);
    switch (AskYesNoCancel(this, QTr("数据发生改变,是否保存?"))) {
        case QMessageBox::Yes:
            return SavePointTable(*device) == 0 ? Leave::kGo : Leave::kStay;
        case QMessageBox::No:
            return Leave::kDiscard;
        default:
            return Leave::kStay;
    }
}

void CMainPanelNaviTreeCtrl::Discard(CRSGroup* group, const void* target) {
    // Order matters: the view closes first, then the group is reverted and the frame is told, and
    // only then are the tree items rebuilt.
    auto* device = static_cast<CRSDevice*>(group->owner);
    // The open view still shows the old tags: it goes before they do.
    OpenViewFor(nullptr);
    RevertGroup(*group);  // a tag selection window follows it below
    frame_.GroupsReloaded(*device);
    QTreeWidgetItem* device_item = ItemFor(device);
    if (device_item == nullptr) return;
    // The device's items are made anew; the target is found again by its object (another group
    // of the device, or an item outside it).
    reverting_ = true;
    // Moves the current item off the children about to be deleted, under reverting_, so their
    // deletion starts no save question.
    if (currentItem() != nullptr && currentItem()->parent() == device_item)
        setCurrentItem(device_item);
    FillEditDevice(device_item, *device);
    // The target is looked up by its object, because a group item it named may have been recreated
    // by the refill.
    if (QTreeWidgetItem* item = target != nullptr ? ItemFor(target) : nullptr) setCurrentItem(item);
    reverting_ = false;
    // Runs with reverting_ cleared, so whatever item is current now gets its view.
    OpenViewFor(currentItem());
}

void CMainPanelNaviTreeCtrl::OnCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    if (reverting_) return;
    CRSGroup* left_group = nullptr;
    // The group is taken from previous before LeaveView runs, because the discard path needs it
    // later.
    if (KindOf(previous) == kNaviEditGroup) left_group = static_cast<CRSGroup*>(ObjectOf(previous));
    switch (LeaveView(previous)) {
        case Leave::kStay: {
            // Cancel, or the save failed: the old item stays selected with its view. The click
            // that chose the new item is not finished yet (it selects after this signal), so the
            // old item is selected again once it is.
            auto restore = [this, object = ObjectOf(previous)] {
                QTreeWidgetItem* item = ItemFor(object);
                if (item == nullptr) return;
                reverting_ = true;
                setCurrentItem(item);
                clearSelection();
                item->setSelected(true);
                reverting_ = false;
            };
            // The immediate call puts the old item back at once. The call queued with a zero
            // timeout runs after the click finishes selecting, so the old item ends up selected.
            restore();
            QTimer::singleShot(0, this, restore);
            return;
        }
        case Leave::kDiscard: {
            // Until Discard runs, no view counts as open, so another selection change meanwhile
            // passes LeaveView as kGo.
            view_item_ = nullptr;
            // Items are not deleted inside the tree's own signal: the reload runs right after.
            const void* target = ObjectOf(current);
            QTimer::singleShot(0, this,
                               [this, left_group, target] { Discard(left_group, target); });
            return;
        }
        case Leave::kGo:
            OpenViewFor(current);
            return;
    }
}

// view_item_ is set before the caption check, so it is right even while the frame is still being
// built.
void CMainPanelNaviTreeCtrl::OpenViewFor(QTreeWidgetItem* item) {
    const NaviKind kind = KindOf(item);
    const bool group = kind == kNaviEditGroup || kind == kNaviRunGroup;
    view_item_ = group ? item : nullptr;
    CMainCaption* caption = frame_.Caption();
    if (caption == nullptr) return;  // the frame is still being built
    // One view at a time: the one of the group left goes (writing its column widths back).
    QWidget* area = frame_.ViewArea();
    // Deleting a null pointer does nothing, so this also works when no view is open.
    delete area->findChild<CViewGridBase*>(QString(), Qt::FindDirectChildrenOnly);
    if (kind == kNaviEditGroup) {
        auto& group = *static_cast<CRSGroup*>(ObjectOf(item));
        // Edit views get the device's edit column widths and io_maxtags. Run views get the run
        // widths and tx_maxtags.
        area->layout()->addWidget(
            new CViewRSGroup(group, frame_.App().ColumnWidths().Edit(group.owner->name),
                             frame_.App().Recent().io_maxtags, DesktopViewActions(frame_), area));
    } else if (kind == kNaviRunGroup) {
        auto& group = *static_cast<CDbGroup*>(ObjectOf(item));
        area->layout()->addWidget(
            new CViewDbGroup(group, frame_.App().ColumnWidths().Run(group.owner->name),
                             frame_.App().Recent().tx_maxtags, DesktopViewActions(frame_), area));
    }
    // The caption shows only while a group view is open.
    caption->setVisible(group);
    if (group) caption->SetTexts(QTr("点表"), QString());
    frame_.UpdateCommands();
}

QMenu* CMainPanelNaviTreeCtrl::ContextMenuFor(QTreeWidgetItem* item) {
    // The menu is parented to the tree. Each action hands its command id to the frame's OnCommand,
    // not to this class's OnCommand.
    auto* menu = new QMenu(this);
    auto add = [&](int id, const char* text) {
        QAction* a = menu->addAction(QTr(text));
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id] { frame_.OnCommand(id); });
    };
    switch (KindOf(item)) {
        case kNaviEditRoot:
            add(kCmdNew, "新建");
            break;
        case kNaviEditDevice:
            add(kCmdNew, "新建");
            add(kCmdDelete, "删除");
            add(kCmdProperties, "属性");
            add(kCmdFolder, "文件夹");
            break;
        case kNaviEditGroup:
            add(kCmdProperties, "属性");
            add(kCmdDelete, "删除");
            break;
        // A run device offers start or stop depending on whether it is running now. Other kinds,
        // such as the run root, run groups and placeholders, give an empty menu.
        case kNaviRunDevice: {
            auto* device = static_cast<CDbDevice*>(ObjectOf(item));
            if (device->running()) {
                add(kCmdStopLink, "停止");
            } else {
                add(kCmdStartLink, "启动");
            }
            add(kCmdLinkStatus, "状态");
            break;
        }
        default:
            break;
    }
    return menu;
}

void CMainPanelNaviTreeCtrl::contextMenuEvent(QContextMenuEvent* event) {
    // The event gives global coordinates, and itemAt expects viewport coordinates.
    QTreeWidgetItem* item = itemAt(viewport()->mapFromGlobal(event->globalPos()));
    if (item == nullptr) return;
    setCurrentItem(item);               // a right click also selects
    // setCurrentItem runs OnCurrentChanged synchronously. If the user cancels the save question
    // there, the old item is restored and no menu is shown.
    if (currentItem() != item) return;  // the user kept the old view
    QMenu* menu = ContextMenuFor(item);
    // An empty menu is never shown; deleteLater frees it once exec has returned.
    if (!menu->isEmpty()) menu->exec(event->globalPos());
    menu->deleteLater();
}

void CMainPanelNaviTreeCtrl::OnCommand(int id) {
    QTreeWidgetItem* item = currentItem();
    if (item == nullptr) return;
    // A browse command waiting for its job works on the device: nothing is created, changed or
    // deleted under it.
    if (JobsWaiting() > 0 && (id == kCmdNew || id == kCmdDelete || id == kCmdProperties)) {
        QApplication::beep();
        return;
    }
    switch (id) {
        case kCmdNew:
            NewObject(item);
            break;
        case kCmdDelete:
            DeleteObject(item);
            break;
        case kCmdProperties:
            Properties(item);
            break;
        case kCmdFolder:
            OpenFolder(item);
            break;
        case kCmdStartLink:
        case kCmdStopLink:
            StartStop(item, id == kCmdStartLink);
            break;
        case kCmdLinkStatus:
            if (KindOf(item) == kNaviRunDevice)
                ShowLinkStatusWindow(&frame_, frame_.App().RunModel(),
                                     *static_cast<CDbDevice*>(ObjectOf(item)));
            break;
        default:
            break;
    }
}

void CMainPanelNaviTreeCtrl::NewObject(QTreeWidgetItem* item) {
    CEditProject& project = frame_.App().EditProject();
    if (KindOf(item) == kNaviEditRoot) {
        // A cancelled device dialog returns null and adds nothing.
        CRSDevice* device = NewDeviceDialog(this, project);
        if (device == nullptr) return;
        FillEditDevice(AddItem(item, kNaviEditDevice, device, device->name), *device);
    } else if (KindOf(item) == kNaviEditDevice) {
        auto* device = static_cast<CRSDevice*>(ObjectOf(item));
        // The dialog reads a point table not read yet; the placeholder then gives way to the
        // groups (an open view's group items stay as they are).
        const bool was_loaded = device->loaded;
        CRSGroup* group = NewGroupDialog(this, project, *device);
        if (!was_loaded) {
            FillEditDevice(item, *device);
        } else if (group != nullptr) {
            AddItem(item, kNaviEditGroup, group, group->name);
        }
    }
    frame_.UpdateCommands();
}

void CMainPanelNaviTreeCtrl::Properties(QTreeWidgetItem* item) {
    bool changed = false;
    if (KindOf(item) == kNaviEditDevice) {
        auto* device = static_cast<CRSDevice*>(ObjectOf(item));
        const bool was_loaded = device->loaded;
        const std::string old_name = device->name;
        changed = EditDeviceDialog(this, frame_.App().EditProject(), *device);
        // After a change, the device's edit column widths move from the old name to the new one.
        if (changed) {
            frame_.App().ColumnWidths().RenameEdit(old_name, device->name);
            frame_.ForgetBrowseConnection(*device);
        }
        // The dialog may have read the point table, so the placeholder is replaced by the groups.
        if (!was_loaded) FillEditDevice(item, *device);
    } else if (KindOf(item) == kNaviEditGroup) {
        changed = EditGroupDialog(this, *static_cast<CRSGroup*>(ObjectOf(item)));
    }
    // A change refreshes the texts of every device and group item, not just this one.
    if (changed) RefreshTexts();
    frame_.UpdateCommands();
}

void CMainPanelNaviTreeCtrl::DeleteObject(QTreeWidgetItem* item) {
    CEditProject& project = frame_.App().EditProject();
    if (KindOf(item) == kNaviEditDevice) {
        auto* device = static_cast<CRSDevice*>(ObjectOf(item));
        const std::string name = device->name;
        const std::string directory = device->directory;
        const std::string text = FormatText("%s:%s ?\r\nPath:%s", Tr("是否移除OPC数据源").c_str(),
                                            name.c_str(), directory.c_str());
        if (!AskYesNo(this, QText(text))) return;
        // The item is deleted under reverting_, so the current-item change this causes asks no
        // question. view_item_ is cleared first when the open view belongs to one of the device's
        // groups.
        reverting_ = true;
        if (view_item_ != nullptr && view_item_->parent() == item) view_item_ = nullptr;
        delete item;
        reverting_ = false;
        // Opens a view for whatever item is current after the deletion, or none.
        OpenViewFor(currentItem());
        frame_.CloseTagSelectWindow(*device);
        // The second question decides whether the device's files are deleted or kept. The device
        // object is still used after its item is gone, up to RemoveDevice.
        const DeviceFiles files = AskYesNo(this, QTr("是否从磁盘彻底删除该对象?"))
                                      ? DeviceFiles::kDelete
                                      : DeviceFiles::kKeep;
        RemoveDevice(project, *device, files);
    } else if (KindOf(item) == kNaviEditGroup) {
        auto* group = static_cast<CRSGroup*>(ObjectOf(item));
        const std::string text =
            FormatText("%s:%s ?", Tr("是否移除OPC数据组").c_str(), group->name.c_str());
        if (!AskYesNo(this, QText(text))) return;
        reverting_ = true;
        // Same order as for a device: the item goes under reverting_, then the view is reopened,
        // then the frame is told and the group is removed.
        if (view_item_ == item) view_item_ = nullptr;
        delete item;
        reverting_ = false;
        OpenViewFor(currentItem());
        frame_.GroupGoes(*group);
        RemoveGroup(*group);
    }
    frame_.UpdateCommands();
}

void CMainPanelNaviTreeCtrl::OpenFolder(QTreeWidgetItem* item) {
    if (KindOf(item) != kNaviEditDevice) return;
    auto* device = static_cast<CRSDevice*>(ObjectOf(item));
    // File browsers here cannot be told to select a file; the folder that holds it opens.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QText(device->directory)));
}

void CMainPanelNaviTreeCtrl::StartStop(QTreeWidgetItem* item, bool start) {
    // Only run devices can be started or stopped; the runtime control does the work.
    if (KindOf(item) != kNaviRunDevice) return;
    auto* device = static_cast<CDbDevice*>(ObjectOf(item));
    CRuntimeControl& runtime = frame_.App().Runtime();
    if (start) {
        runtime.StartDevice(*device);
    } else {
        runtime.StopDevice(*device);
    }
}

}  // namespace kestrel
