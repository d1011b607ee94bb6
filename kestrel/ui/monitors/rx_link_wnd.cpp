/*
 * Builds the status window of one running link and keeps one such window per link. A CRxLinkWnd
 * fills its group tree once from the device. Refresh runs on each show and then every kRefreshMs
 * on the window's own timer until it hides. It copies the link's counters and group states into
 * the labels and tree, and drains the link's log queue into log_rows_, which the log list reads
 * through a CListModel. CRxLinkWndSet maps each link's status pointer to its window and, on each
 * Show and on its own timer while any window exists, deletes windows whose link no run device
 * still holds.
 */
#include "kestrel/ui/monitors/rx_link_wnd.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/format.h"
#include "common/time_parts.h"
#include "kestrel/core/log.h"
#include "kestrel/opc/link/link_status.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ui/monitors/list_model.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {

enum GroupColumn { kGroupName, kGroupTags, kGroupState, kGroupPoint, kGroupItemMgr, kGroupItems };
const std::vector<int> kLogWidths = {200, 50, 50, 500};

// The link a run device holds while it runs; null otherwise.
std::shared_ptr<ILinkStatus> RunningLinkOf(const CDbDevice& device) {
    // Null when no link is attached; otherwise whatever the link's status() returns.
    const IDeviceLink* link = device.link();
    return link != nullptr ? link->status() : nullptr;
}

}  // namespace

CRxLinkWnd::CRxLinkWnd(const CDbDevice& device, std::shared_ptr<ILinkStatus> link, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), link_(std::move(link)) {
    setObjectName("LinkStatus");
    setWindowTitle(QStringLiteral("OPC Server"));
    resize(820, 560);
    auto* counters = new QGridLayout;
    counters->addWidget(new QLabel(QTr("数据计数:"), this), 0, 0);
    data_count_ = new QLabel(QStringLiteral("0"), this);
    counters->addWidget(data_count_, 0, 1);
    counters->addWidget(new QLabel(QTr("消息计数:"), this), 0, 2);
    message_count_ = new QLabel(QStringLiteral("0"), this);
    counters->addWidget(message_count_, 0, 3);
    counters->setColumnStretch(4, 1);

    groups_ = new QTreeWidget(this);
    groups_->setRootIsDecorated(false);
    groups_->setHeaderLabels({QTr("组名"), QTr("测点数量"), QTr("状态"), QTr("连接点"),
                              QTr("ItemMgr"), QTr("Item数量")});
    // Filled once: the device's groups do not change while its link runs.
    for (const auto& group : device.groups) {
        auto* item = new QTreeWidgetItem(groups_);
        item->setText(kGroupName, QText(group->name));
        item->setText(kGroupTags, QString::number(static_cast<int>(group->tags.size())));
    }
    // Fills the state columns at once, so they are set even before the first show.
    RefreshGroups();

    auto cell = [this](int row, int column) {
        const LogRow& r = log_rows_[static_cast<size_t>(row)];
        return QText(column == 0   ? r.time
                     : column == 1 ? r.type
                     : column == 2 ? r.level
                                   : r.content);
    };
    log_model_ = new CListModel({QTr("时间"), QTr("类型"), QTr("级别"), QTr("内容")}, cell, this);
    log_view_ = MakeListView(log_model_, kLogWidths, this);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(counters);
    layout->addWidget(groups_, 1);
    layout->addWidget(log_view_, 2);

    // The timer starts only in showEvent, so a hidden window does not poll the link.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CRxLinkWnd::Refresh);
}

void CRxLinkWnd::showEvent(QShowEvent* event) {
    // Refreshing before starting the timer shows current values at once instead of a second later.
    Refresh();
    timer_->start(kRefreshMs);
    QWidget::showEvent(event);
}

void CRxLinkWnd::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

void CRxLinkWnd::Refresh() {
    const LinkCounters counters = link_->Counters();
    data_count_->setText(QText(FormatText("%u", static_cast<unsigned>(counters.data_values))));
    message_count_->setText(
        QText(FormatText("%u", static_cast<unsigned>(counters.data_callbacks))));
    RefreshGroups();
    TakeLog();
}

void CRxLinkWnd::RefreshGroups() {
    // Group states are matched to tree rows by position. With 2 groups and 1 state, row 0 shows
    // the link state and row 1 shows 未连接, with blank columns from a default LinkGroupState.
    const std::vector<LinkGroupState> states = link_->GroupStates();
    for (int i = 0; i < groups_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = groups_->topLevelItem(i);
        const bool linked = static_cast<size_t>(i) < states.size();
        const LinkGroupState state = linked ? states[static_cast<size_t>(i)] : LinkGroupState{};
        item->setText(kGroupState, linked ? QTr("已连接") : QTr("未连接"));
        item->setText(kGroupPoint, state.connection_point ? QStringLiteral("OK") : QString());
        item->setText(kGroupItemMgr, state.item_mgt ? QStringLiteral("OK") : QString());
        item->setText(kGroupItems, linked ? QString::number(state.items) : QString());
    }
}

void CRxLinkWnd::TakeLog() {
    // TakeAll drains the queue, so each record is listed once.
    std::vector<LogRecord> records = link_->log_queue().TakeAll();
    if (records.empty()) return;
    bool cleared = false;
    for (const LogRecord& r : records) {
        // The bound is checked before each push. With 1000 rows and 3 new records, the first
        // record empties the list, 3 rows remain and a replace is reported, which resets the view.
        if (log_rows_.size() >= kMaxLogRows) {
            log_rows_.clear();
            cleared = true;
        }
        log_rows_.push_back(LogRow{TimeStampText(r.time), FormatText("%d", r.category),
                                   FormatText("%d", r.level), r.content});
    }
    log_model_->Update(static_cast<int>(log_rows_.size()), cleared);
    log_view_->scrollToBottom();
}

CRxLinkWndSet::CRxLinkWndSet(CDb& run_model, QWidget* parent)
    : QObject(parent), db_(run_model), parent_(parent) {
    setObjectName("LinkStatusWindows");
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CRxLinkWndSet::Prune);
}

CRxLinkWnd* CRxLinkWndSet::Show(CDbDevice& device) {
    // Pruning first drops windows whose link stopped since the last prune, before the lookup.
    Prune();
    std::shared_ptr<ILinkStatus> link = RunningLinkOf(device);
    if (!link || link->stopping()) return nullptr;
    // operator[] inserts a null entry for a new link, which the next line fills.
    CRxLinkWnd*& window = windows_[link.get()];
    if (window == nullptr) window = new CRxLinkWnd(device, link, parent_);
    window->show();
    window->raise();
    window->activateWindow();
    timer_->start(CRxLinkWnd::kRefreshMs);
    return window;
}

void CRxLinkWndSet::Prune() {
    for (auto it = windows_.begin(); it != windows_.end();) {
        bool running = false;
        // Every device's current link is compared with the key; the window stays if any matches.
        for (const auto& device : db_.devices) running |= RunningLinkOf(*device).get() == it->first;
        if (running) {
            ++it;
            continue;
        }
        delete it->second;
        it = windows_.erase(it);
    }
    // With no windows left, the prune timer stops until the next Show.
    if (windows_.empty()) timer_->stop();
}

CRxLinkWnd* ShowLinkStatusWindow(QWidget* owner, CDb& run_model, CDbDevice& device) {
    // The set is found by the object name its constructor sets, among direct children only, so
    // repeated calls reuse one set.
    auto* set = owner->findChild<CRxLinkWndSet*>(QStringLiteral("LinkStatusWindows"),
                                                 Qt::FindDirectChildrenOnly);
    if (set == nullptr) set = new CRxLinkWndSet(run_model, owner);
    return set->Show(device);
}

}  // namespace kestrel
