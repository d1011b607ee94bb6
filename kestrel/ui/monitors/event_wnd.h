#pragma once
// COPCEventWnd: the alarm-and-event window ("OPC Alarm & Event"). It subscribes to the event
// store on the main thread, keeps the newest records and lists them as they arrive; its list is
// bounded apart from the kept records, and emptied whole when full.
#include <QWidget>
#include <deque>
#include <string>
#include <vector>

#include "kestrel/events/event_store.h"

class QMenu;
class QTableView;

namespace kestrel {

class CListModel;

class COPCEventWnd : public QWidget, public IEventSubscriber {
    Q_OBJECT
  public:
    static constexpr size_t kMaxKept = 1000;
    // The 500th row empties the list before it is added.
    static constexpr size_t kClearAtRow = 500;

    COPCEventWnd(CEventStore& store, QWidget* parent);
    ~COPCEventWnd() override;

    // Main thread, from the store's distribution.
    void OnEventBatch(const EventBatch& batch) override;
    void Add(const COPCEventRecord& record);

    // Command 32810.
    void Toggle();
    // The context menu: "复制到剪切板" only while a row is selected, and "清空".
    QMenu* ContextMenu();
    // "Source:%s\r\n" and "Content:%s\r\n" of the selected row; false without a selection.
    bool CopySelected();
    void ClearAll();

    const std::deque<COPCEventRecord>& Kept() const { return kept_; }
    QTableView* View() const { return view_; }

  private:
    struct Row {
        std::string time, source, content;
    };
    int SelectedRow() const;

    CEventStore& store_;
    std::deque<COPCEventRecord> kept_;
    std::vector<Row> rows_;
    CListModel* model_ = nullptr;
    QTableView* view_ = nullptr;
};

// The clipboard text of one event row.
std::string EventClipboardText(const std::string& source, const std::string& content);

}  // namespace kestrel
