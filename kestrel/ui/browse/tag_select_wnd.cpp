/*
 * Runs the tag browsing window of one device: a branch tree on the left, a paged leaf table on the
 * right, and command rows for paging, refreshing and adding tags. Tree items hold raw pointers to
 * CFXBranch nodes owned by root_, so the code always removes items before it clears the branches
 * behind them. Server calls go through the device's IBrowseLinker, which EnsureLinker opens
 * lazily, and are awaited through Await, which counts busy_ so that CloseWhenIdle can defer
 * deletion until the command has unwound. Added leaves go to the group that Group() resolves,
 * first by identity and then by name.
 */
#include "kestrel/ui/browse/tag_select_wnd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "kestrel/app/browse_connections.h"
#include "kestrel/opc/browse/browse_tags.h"
#include "kestrel/opc/browse/tree_file.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/browse/background_job.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/ui_text.h"
#include "kestrel/ui/views/modbus_addresses.h"

namespace kestrel {

namespace {

// Item data role that stores a CFXBranch address as quintptr; the "..." placeholder items carry
// none.
constexpr int kBranchRole = Qt::UserRole + 1;

// An item without the role yields an invalid QVariant, which converts to 0, so placeholders and
// null items both give nullptr.
CFXBranch* BranchOf(const QTreeWidgetItem* item) {
    return item ? reinterpret_cast<CFXBranch*>(item->data(0, kBranchRole).value<quintptr>())
                : nullptr;
}

QPushButton* Button(QWidget* parent, QBoxLayout* row, const char* text) {
    auto* b = new QPushButton(QTr(text), parent);
    row->addWidget(b);
    return b;
}

}  // namespace

template <class T>
T CRSTagSelectWnd::Await(bool show, std::future<T> result) {
    // Closing: no nested event loop any more, which could run the deletion under this command.
    if (close_when_idle_) return result.get();
    // RAII guard: busy_ drops even if AwaitBrowseJob throws, and only the outermost of nested
    // Awaits, reaching 0, posts the deletion.
    struct Busy {
        CRSTagSelectWnd& w;
        explicit Busy(CRSTagSelectWnd& wnd) : w(wnd) { ++w.busy_; }
        // Posted now, the deletion runs once control is back in the loop this command came from.
        ~Busy() {
            if (--w.busy_ == 0 && w.close_when_idle_) w.deleteLater();
        }
    } busy(*this);
    return AwaitBrowseJob(this, wait_, show, std::move(result));
}

// Builds the widgets and connects them only; nothing connects to the server or loads a tree until
// OpenFor.
CRSTagSelectWnd::CRSTagSelectWnd(CRSDevice& device, CBrowseConnections& connections, CWaitWnd* wait,
                                 QWidget* parent)
    : QWidget(parent, Qt::Window), device_(device), wait_(wait), connections_(connections) {
    setWindowTitle(QTr("在线选点") + QStringLiteral(" - ") + QText(device.name));
    resize(980, 620);
    auto* layout = new QVBoxLayout(this);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QTr("字符:"), this));
    name_filter_ = new QLineEdit(this);
    filters->addWidget(name_filter_);
    type_filter_ = new QComboBox(this);
    // Each combo entry carries the value FilterOf later reads back as the type or access
    // criterion.
    for (const FilterChoice& c : kDataTypeChoices) type_filter_->addItem(QText(c.text), c.value);
    filters->addWidget(type_filter_);
    access_filter_ = new QComboBox(this);
    for (const FilterChoice& c : kAccessChoices) access_filter_->addItem(QText(c.text), c.value);
    filters->addWidget(access_filter_);
    filters->addWidget(new QLabel(QTr("列表过滤显示 点名称包含字符:"), this));
    list_filter_ = new QLineEdit(this);
    filters->addWidget(list_filter_);
    layout->addLayout(filters);

    auto* split = new QSplitter(this);
    tree_ = new QTreeWidget(split);
    tree_->setHeaderHidden(true);
    list_ = new QTableWidget(0, 6, split);
    list_->setHorizontalHeaderLabels({QTr("名称"), QStringLiteral("ItemID"), QTr("有效"),
                                      QTr("数据类型"), QTr("读写"), QTr("访问路径")});
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->setVisible(false);
    // The leaf table gets three times the tree's share of any extra width.
    split->setStretchFactor(1, 3);
    layout->addWidget(split, 1);

    auto* pages = new QHBoxLayout;
    first_ = Button(this, pages, "首页");
    previous_ = Button(this, pages, "上一页");
    next_ = Button(this, pages, "下一页");
    last_ = Button(this, pages, "尾页");
    page_combo_ = new QComboBox(this);
    pages->addWidget(page_combo_);
    auto* jump = Button(this, pages, "跳转");
    page_label_ = new QLabel(this);
    pages->addWidget(page_label_);
    pages->addStretch(1);
    pages->addWidget(new QLabel(QTr("分页点数"), this));
    page_size_field_ = new QLineEdit(QString::number(page_size_), this);
    // The validator only limits typing to 0–100000; ApplyPageSize decides which sizes are
    // accepted.
    page_size_field_->setValidator(new QIntValidator(0, 100000, page_size_field_));
    page_size_field_->setMaximumWidth(70);
    pages->addWidget(page_size_field_);
    auto* apply = Button(this, pages, "应用");
    layout->addLayout(pages);

    auto* commands = new QHBoxLayout;
    auto* refresh = Button(this, commands, "刷新");
    auto* reset = Button(this, commands, "重置连接");
    auto* props = Button(this, commands, "获取测点属性");
    auto* props_menu = new QMenu(props);
    props_menu->addAction(QTr("当前页"), this, [this] { GetProperties(false); });
    props_menu->addAction(QTr("全部页"), this, [this] { GetProperties(true); });
    props->setMenu(props_menu);
    auto* check_all = Button(this, commands, "全部选中");
    commands->addStretch(1);
    item_id_as_name_ = new QCheckBox(QTr("采用ItemID作为点名"), this);
    commands->addWidget(item_id_as_name_);
    free_addresses_ = new QCheckBox(QTr("新点使用空闲Modbus地址"), this);
    commands->addWidget(free_addresses_);
    auto* add_all = Button(this, commands, "添加全部");
    auto* add_checked = Button(this, commands, "添加 当前页选中点");
    layout->addLayout(commands);
    status_ = new QLabel(this);
    layout->addWidget(status_);

    connect(tree_, &QTreeWidget::itemExpanded, this, &CRSTagSelectWnd::OnExpanded);
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { OnSelected(item); });
    connect(first_, &QPushButton::clicked, this, [this] { MovePage(PageMove::kFirst); });
    connect(previous_, &QPushButton::clicked, this, [this] { MovePage(PageMove::kPrevious); });
    connect(next_, &QPushButton::clicked, this, [this] { MovePage(PageMove::kNext); });
    connect(last_, &QPushButton::clicked, this, [this] { MovePage(PageMove::kLast); });
    // The combo's index is zero-based, while its items show page numbers from 1.
    connect(jump, &QPushButton::clicked, this, [this] { JumpToPage(page_combo_->currentIndex()); });
    connect(apply, &QPushButton::clicked, this,
            [this] { ApplyPageSize(page_size_field_->text().toInt()); });
    // Repaginates the selected branch with the new text; the selected branch is never null,
    // because Selected falls back to root_.
    connect(list_filter_, &QLineEdit::editingFinished, this, [this] {
        if (CFXBranch* b = Selected()) b->Paginate(StdText(list_filter_->text()), page_size_);
        ShowPage();
    });
    connect(refresh, &QPushButton::clicked, this, &CRSTagSelectWnd::RefreshBranch);
    connect(reset, &QPushButton::clicked, this, &CRSTagSelectWnd::ResetConnection);
    connect(check_all, &QPushButton::clicked, this, &CRSTagSelectWnd::CheckAll);
    connect(add_all, &QPushButton::clicked, this, &CRSTagSelectWnd::AddAll);
    connect(add_checked, &QPushButton::clicked, this, &CRSTagSelectWnd::AddChecked);
}

CRSTagSelectWnd::~CRSTagSelectWnd() {
    // The connection's thread ends before the widgets its messages are shown in (unless a newer
    // window of the device took it over).
    if (linker_ != nullptr && connections_.Find(device_) == linker_) connections_.Close(device_);
}

// Opens the connection on first use only. Callbacks may fire on the connection's thread, so the
// text and the hide are queued to the label and the window in their own thread.
IBrowseLinker& CRSTagSelectWnd::EnsureLinker() {
    if (!linker_) {
        linker_ = &connections_.Open(device_);
        linker_->SetStatusLine([label = status_](const std::string& line) {
            QMetaObject::invokeMethod(label, [label, text = QText(line)] { label->setText(text); });
        });
        linker_->SetShutdownHandler(
            [this] { QMetaObject::invokeMethod(this, [this] { hide(); }); });
    }
    return *linker_;
}

bool CRSTagSelectWnd::ConnectIfNeeded(bool tell) {
    IBrowseLinker& linker = EnsureLinker();
    if (linker.connected()) return true;
    // browse_connect returning 0 means connected; any other value falls through as a failure.
    if (Await(true, linker.browse_connect()) == 0) return true;
    if (tell) ShowNotice(this, ConnectFailureText(), true);
    return false;
}

// Dereferences linker_, so callers use it only after ConnectIfNeeded or EnsureLinker has set it.
QString CRSTagSelectWnd::ConnectFailureText() const {
    return (device_.kind == kDeviceKindUa ? QTr("连接OPC UA服务器失败:")
                                          : QTr("连接OPC服务器失败:")) +
           QStringLiteral("\n") + QText(linker_->connect_failure());
}

void CRSTagSelectWnd::ForgetConnection() {
    hide();
    if (linker_) connections_.Close(device_);
    // With linker_ null, the next EnsureLinker opens a fresh connection from connections_.
    linker_ = nullptr;
}

size_t CRSTagSelectWnd::ValidateTags(CRSGroup& group, const std::vector<CRSTag*>& tags) {
    if (!ConnectIfNeeded()) return 0;
    CWaitProgress progress(wait_);
    TagValidationJob job = StartTagValidation(tags, *linker_, &progress);
    // One server call: "终止" stops waiting for it and the tags stay as they were.
    if (!AwaitBrowseJobOrStop(this, wait_, std::move(job.result))) return 0;
    return EndTagValidation(group, job, *linker_, &progress);
}

BrowseFilter CRSTagSelectWnd::FilterOf(bool leaves, bool branches) const {
    BrowseFilter f;
    // Uses the browse name filter, not list_filter_, which only narrows pagination of leaves
    // already loaded.
    f.text = StdText(name_filter_->text());
    f.want_leaves = leaves;
    f.want_branches = branches;
    f.data_type = static_cast<VARTYPE>(type_filter_->currentData().toUInt());
    f.access_rights = access_filter_->currentData().toUInt();
    return f;
}

int CRSTagSelectWnd::Query(CFXBranch& branch, bool leaves, bool branches) {
    IBrowseLinker& linker = EnsureLinker();
    // Progress shows only when something is asked. The result is the job's code, and callers treat
    // non-zero as failure.
    return Await(leaves || branches, linker.browse_query(branch, FilterOf(leaves, branches)));
}

// Example: if the group is renamed from A to B but is the same object, the pointer match updates
// group_name_ to B. If the groups are rebuilt and a new object named B exists, it becomes the
// identity. If no group matches, has_group_ clears and every later call returns null until
// OpenFor.
CRSGroup* CRSTagSelectWnd::Group() {
    if (!has_group_) return nullptr;
    CRSGroup* by_name = nullptr;
    for (const auto& g : device_.groups) {
        if (g.get() == group_) {
            group_name_ = g->name;
            return static_cast<CRSGroup*>(g.get());
        }
        if (by_name == nullptr && NameEquals(g->name, group_name_))
            by_name = static_cast<CRSGroup*>(g.get());
    }
    group_ = by_name;
    has_group_ = by_name != nullptr;
    return by_name;
}

void CRSTagSelectWnd::GroupGoes(const CRSGroup& group) {
    // Resolves the group first, so a group followed by name also counts as the window's.
    if (Group() != &group) return;
    group_ = nullptr;
    has_group_ = false;
    hide();
}

void CRSTagSelectWnd::GroupsReloaded() {
    if (Group() == nullptr) hide();
}

void CRSTagSelectWnd::CloseWhenIdle() {
    hide();
    group_ = nullptr;
    has_group_ = false;
    // With no command waiting, deletion happens at once and nothing may touch the object
    // afterwards.
    if (busy_ == 0) {
        delete this;
        return;
    }
    close_when_idle_ = true;
    // The job ends sooner; its command then finds no group and stops.
    if (wait_) wait_->StopButton()->click();
}

void CRSTagSelectWnd::OpenFor(CRSGroup& group) {
    group_ = &group;
    group_name_ = group.name;
    has_group_ = true;
    // Reset to checked on every open, whatever the user chose before.
    item_id_as_name_->setChecked(true);
    ConnectIfNeeded();
    tree_->clear();  // before the branches its items point at go
    root_.ClearContent();
    // A non-zero result from LoadTreeFile means no usable tree file, so the root is cleared and
    // browsed for both leaves and branches.
    if (LoadTreeFile(device_.directory, root_) != 0) {
        root_.ClearContent();
        Query(root_, true, true);
    }
    root_.Paginate(StdText(list_filter_->text()), page_size_);
    // The root is named after the server: its ProgID, or an OPC UA device's endpoint.
    const std::string& progid = device_.da_progid.empty() ? device_.ae_progid : device_.da_progid;
    const std::string& server = device_.kind == kDeviceKindUa ? device_.ua.endpoint_url : progid;
    auto* top = new QTreeWidgetItem(tree_, {QText(server)});
    top->setData(0, kBranchRole, QVariant::fromValue(reinterpret_cast<quintptr>(&root_)));
    Rebuild(top, root_);
    top->setExpanded(true);
    tree_->setCurrentItem(top);
    ShowPage();
    show();
    raise();
}

void CRSTagSelectWnd::Rebuild(QTreeWidgetItem* item, CFXBranch& branch) {
    // Drops existing child items first, so calling it again rebuilds rather than duplicates.
    qDeleteAll(item->takeChildren());
    for (const auto& child : branch.branches) {
        auto* sub = new QTreeWidgetItem(item, {QText(child->name)});
        sub->setData(0, kBranchRole, QVariant::fromValue(reinterpret_cast<quintptr>(child.get())));
        // Branches whose children are already loaded are built recursively; others get a
        // placeholder so Qt shows an expand arrow and emits itemExpanded.
        if (child->flags & kBranchBranchesLoaded)
            Rebuild(sub, *child);
        else
            new QTreeWidgetItem(sub, {QStringLiteral("...")});  // placeholder until expanded
    }
}

QTreeWidgetItem* CRSTagSelectWnd::ItemOf(const CFXBranch& branch) const {
    // Linear walk over every item in the tree; returns null when the branch has no item, as under
    // an unexpanded placeholder.
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        if (BranchOf(*it) == &branch) return *it;
    }
    return nullptr;
}

CFXBranch* CRSTagSelectWnd::Selected() const {
    CFXBranch* b = BranchOf(tree_->currentItem());
    // Falls back to root_ when nothing or a placeholder is current, so callers never receive null.
    return b ? b : const_cast<CFXBranch*>(&root_);
}

void CRSTagSelectWnd::SelectBranch(CFXBranch& branch) {
    if (QTreeWidgetItem* item = ItemOf(branch)) tree_->setCurrentItem(item);
}

void CRSTagSelectWnd::OnExpanded(QTreeWidgetItem* item) {
    CFXBranch* branch = BranchOf(item);
    // Only the first expansion of a branch whose children are unloaded queries; leaves are asked
    // too only if not yet loaded.
    if (!branch || (branch->flags & kBranchBranchesLoaded)) return;
    Query(*branch, !(branch->flags & kBranchLeavesLoaded), true);
    Rebuild(item, *branch);
}

void CRSTagSelectWnd::OnSelected(QTreeWidgetItem* item) {
    CFXBranch* branch = BranchOf(item);
    if (!branch) return;
    // Loaded leaves only need the server standing on the branch (item ids are asked there).
    Query(*branch, !(branch->flags & kBranchLeavesLoaded), false);
    branch->Paginate(StdText(list_filter_->text()), page_size_);
    ShowPage();
}

// Rebuilds the whole table from the current page, with column 0 unchecked, so checks from an
// earlier page or refresh are lost.
void CRSTagSelectWnd::ShowPage() {
    const CFXBranch& branch = *Selected();
    const CFXPage& page = branch.CurrentPage();
    list_->setRowCount(static_cast<int>(page.leaves.size()));
    for (int row = 0; row < list_->rowCount(); ++row) {
        const auto columns = LeafColumns(*page.leaves[static_cast<size_t>(row)]);
        for (int col = 0; col < static_cast<int>(columns.size()); ++col) {
            auto* cell = new QTableWidgetItem(QText(columns[static_cast<size_t>(col)]));
            if (col == 0) cell->setCheckState(Qt::Unchecked);
            list_->setItem(row, col, cell);
        }
    }
    page_combo_->clear();
    for (int i = 1; i <= branch.PageCount(); ++i) page_combo_->addItem(QString::number(i));
    // current_page is zero-based, matching the combo's indexes.
    page_combo_->setCurrentIndex(branch.current_page);
    page_label_->setText(QText(branch.PageLabel()));
    first_->setEnabled(branch.CanMove(PageMove::kFirst));
    previous_->setEnabled(branch.CanMove(PageMove::kPrevious));
    next_->setEnabled(branch.CanMove(PageMove::kNext));
    last_->setEnabled(branch.CanMove(PageMove::kLast));
}

void CRSTagSelectWnd::MovePage(PageMove move) {
    // Move's result isn't checked; the page is redrawn either way, and the buttons' enabled states
    // come from CanMove.
    Selected()->Move(move);
    ShowPage();
}

void CRSTagSelectWnd::JumpToPage(int index) {
    if (Selected()->GoToPage(index)) ShowPage();
}

bool CRSTagSelectWnd::ApplyPageSize(int size) {
    if (!PageSizeAccepted(size)) {
        ShowNotice(this, QTr("每页点数有效范围: 20 - 2000"), true);
        page_size_field_->setText(QString::number(page_size_));
        return false;
    }
    // Only the selected branch is repaginated now; other branches take page_size_ when OnSelected
    // paginates them.
    page_size_ = size;
    page_size_field_->setText(QString::number(size));
    Selected()->Paginate(StdText(list_filter_->text()), page_size_);
    ShowPage();
    return true;
}

void CRSTagSelectWnd::CheckAll() {
    // Checks only the rows of the page now shown.
    for (int row = 0; row < list_->rowCount(); ++row)
        list_->item(row, 0)->setCheckState(Qt::Checked);
}

void CRSTagSelectWnd::RefreshBranch() {
    CFXBranch& branch = *Selected();
    QTreeWidgetItem* item = ItemOf(branch);
    // Items are deleted first, and the table is emptied, so no item or row refers to a cleared
    // branch.
    if (item) qDeleteAll(item->takeChildren());  // before the branches they point at go
    list_->setRowCount(0);
    branch.ClearContent();
    ConnectIfNeeded();
    SaveTreeFile(device_.directory, root_);
    // A failed query disconnects the linker, so the next command connects anew.
    if (Query(branch, true, true) != 0 && linker_) Await(false, linker_->disconnect());
    branch.Paginate(StdText(list_filter_->text()), page_size_);
    if (item) Rebuild(item, branch);
    ShowPage();
}

void CRSTagSelectWnd::ResetConnection() {
    // Acts on the root only; on any other branch the button does nothing.
    if (Selected() != &root_) return;
    if (linker_) Await(false, linker_->disconnect());
    RefreshBranch();  // connects anew
}

void CRSTagSelectWnd::GetProperties(bool all_pages) {
    CFXBranch& branch = *Selected();
    CWaitProgress progress(wait_);
    AwaitBrowseJob(
        this, wait_, false,
        EnsureLinker().get_point_properties(branch, all_pages, device_.directory, &progress));
    // Redrawn so the table shows the leaves as the job left them.
    ShowPage();
}

void CRSTagSelectWnd::AddAll() {
    std::vector<CFXLeaf*> chosen;
    // Takes every leaf of the branch, ignoring pagination and list_filter_.
    for (const auto& leaf : Selected()->leaves) chosen.push_back(leaf.get());
    AddLeaves(chosen);
}

void CRSTagSelectWnd::AddChecked() {
    const CFXPage& page = Selected()->CurrentPage();
    std::vector<CFXLeaf*> chosen;
    // Row i maps to page.leaves[i]; the loop stops at the shorter of the two counts.
    for (int row = 0; row < list_->rowCount() && static_cast<size_t>(row) < page.leaves.size();
         ++row) {
        if (list_->item(row, 0)->checkState() == Qt::Checked)
            chosen.push_back(page.leaves[static_cast<size_t>(row)]);
    }
    AddLeaves(chosen);
}

void CRSTagSelectWnd::AddLeaves(const std::vector<CFXLeaf*>& chosen) {
    if (Group() == nullptr) {
        hide();
        return;
    }
    // If the user answers yes after a failed connect, the command continues with unvalidated
    // leaves still sent through linker_.
    if (!ConnectIfNeeded(false) &&
        !AskYesNo(this, QTr("OPCServer连接异常,是否继续?") + QStringLiteral("\n\n") +
                            ConnectFailureText()))
        return;
    std::vector<CFXLeaf*> unvalidated;
    for (CFXLeaf* leaf : chosen) {
        if (!leaf->validated) unvalidated.push_back(leaf);
    }
    CWaitProgress progress(wait_);
    // Only leaves not yet validated are resolved, and in one job.
    if (!unvalidated.empty()) Await(true, linker_->resolve_items(unvalidated, &progress));
    // The group may have gone while the job ran.
    CRSGroup* group = Group();
    // Also stops if CloseWhenIdle ran during the job, so no tags are added by a window that is
    // closing.
    if (group == nullptr || close_when_idle_) {
        hide();
        return;
    }
    // Saved before adding, so the tree file keeps the leaves as resolved.
    SaveTreeFile(device_.directory, root_);
    progress.AddStatus("Add tags to grid....");
    const std::vector<const CFXLeaf*> leaves(chosen.begin(), chosen.end());
    // The returned count both limits which tags PlaceAddedTags places and becomes the signal's
    // count.
    const size_t added = add_leaves_as_tags(*group, leaves, item_id_as_name_->isChecked());
    if (free_addresses_->isChecked()) PlaceAddedTags(*group, added);
    hide();
    emit TagsAdded(group, static_cast<int>(added));
}

}  // namespace kestrel
