#pragma once
// CRSTagSelectWnd: the tag selection window of one edit device. It browses the device's server
// (OPC DA or OPC UA) through the device's browse connection (IBrowseLinker), shows the address
// space as a tree with the leaves of the selected branch in pages, and adds picked leaves as tags
// of the group it was opened for. Every server call runs off the main thread behind the progress
// window.
#include <QWidget>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/opc/browse/browse_linker.h"
#include "kestrel/opc/browse/browse_tree.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrel {

class CBrowseConnections;
class CRSDevice;
class CRSGroup;
class CRSTag;
class CWaitWnd;

class CRSTagSelectWnd : public QWidget {
    Q_OBJECT
  public:
    // The device's browse connection comes from `connections` and goes back there when the
    // window closes.
    CRSTagSelectWnd(CRSDevice& device, CBrowseConnections& connections, CWaitWnd* wait,
                    QWidget* parent = nullptr);
    ~CRSTagSelectWnd() override;

    // Opens the window for `group`: connects when there is no connection, takes the tree from
    // tree.dat or browses the root.
    void OpenFor(CRSGroup& group);
    // The group picked leaves join. The window holds it by identity, not by pointer: the group
    // it was opened for while the device still has it (renamed or not), else the device's group
    // of that name (a discarded point table is read again into new groups); null when there is
    // none, and then the window adds nothing.
    CRSGroup* Group();
    // `group` is about to go: when it is the window's, the window forgets it and closes.
    void GroupGoes(const CRSGroup& group);
    // The device's groups were made anew: the window follows its group by name, or closes.
    void GroupsReloaded();
    // Deletes the window now, or, while one of its commands waits for a browse job (whose nested
    // event loop may run this), hides it and deletes it once the command has unwound.
    void CloseWhenIdle();
    bool Busy() const { return busy_ > 0; }
    // The device's settings changed: the connection is closed and made anew at the next use.
    void ForgetConnection();
    // "刷新" of a point-table view: `tags` of `group` are checked on the server (the connection
    // is made first, with the windows live). Returns how many were found valid; 0 and nothing
    // changed when the server cannot be reached.
    size_t ValidateTags(CRSGroup& group, const std::vector<CRSTag*>& tags);

    // The window's commands, as its buttons run them.
    void RefreshBranch();                // "刷新"
    void ResetConnection();              // "重置连接" (on the root only)
    void GetProperties(bool all_pages);  // "获取测点属性": "当前页" or "全部页"
    void AddAll();                       // "添加全部"
    void AddChecked();                   // "添加 当前页选中点"
    void CheckAll();                     // "全部选中"
    bool ApplyPageSize(int size);  // "应用" of "分页点数"; false (and a notice) when refused
    void MovePage(PageMove move);
    void JumpToPage(int index);  // "跳转"

    CFXBranch& Root() { return root_; }
    CFXBranch* Selected() const;
    void SelectBranch(CFXBranch& branch);
    QTreeWidget* Tree() const { return tree_; }
    QTableWidget* List() const { return list_; }
    QLabel* PageLabel() const { return page_label_; }
    QLabel* StatusLine() const { return status_; }
    QCheckBox* ItemIdAsName() const { return item_id_as_name_; }
    // "添加" puts new tags on the next free Modbus addresses of the group's area.
    QCheckBox* FreeAddresses() const { return free_addresses_; }
    QLineEdit* ListFilter() const { return list_filter_; }
    IBrowseLinker* Linker() const { return linker_; }

  signals:
    // Tags were added to the group: its view refreshes.
    void TagsAdded(CRSGroup* group, int count);

  private:
    IBrowseLinker& EnsureLinker();
    // Connects when not connected; a failure is told in a notice with its reason, unless the
    // caller asks its own question.
    bool ConnectIfNeeded(bool tell = true);
    QString ConnectFailureText() const;
    int Query(CFXBranch& branch, bool leaves, bool branches);
    void OnExpanded(QTreeWidgetItem* item);
    void OnSelected(QTreeWidgetItem* item);
    void Rebuild(QTreeWidgetItem* item, CFXBranch& branch);
    QTreeWidgetItem* ItemOf(const CFXBranch& branch) const;
    void ShowPage();
    void AddLeaves(const std::vector<CFXLeaf*>& chosen);
    BrowseFilter FilterOf(bool leaves, bool branches) const;
    // AwaitBrowseJob for the window's own commands, counted so that closing waits for them.
    template <class T>
    T Await(bool show, std::future<T> result);

    CRSDevice& device_;
    CWaitWnd* wait_;
    const CRSGroup* group_ = nullptr;  // compared, never followed: see Group()
    std::string group_name_;
    bool has_group_ = false;
    int busy_ = 0;
    bool close_when_idle_ = false;
    CBrowseConnections& connections_;
    IBrowseLinker* linker_ = nullptr;  // the device's connection while the window uses it
    CFXBranch root_;
    int page_size_ = kPageSizeDefault;

    QTreeWidget* tree_ = nullptr;
    QTableWidget* list_ = nullptr;
    QLineEdit* name_filter_ = nullptr;
    QComboBox* type_filter_ = nullptr;
    QComboBox* access_filter_ = nullptr;
    QLineEdit* list_filter_ = nullptr;
    QComboBox* page_combo_ = nullptr;
    QLabel* page_label_ = nullptr;
    QLineEdit* page_size_field_ = nullptr;
    QPushButton* first_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* last_ = nullptr;
    QCheckBox* item_id_as_name_ = nullptr;
    QCheckBox* free_addresses_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace kestrel
