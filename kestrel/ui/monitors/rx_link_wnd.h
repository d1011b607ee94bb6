#pragma once
// CRxLinkWnd: the status window of one running OPC link ("OPC Server"): its counters, the state
// of each group of the device and the link's own log. It reads only what the link publishes for
// other threads (counters, group states, its log queue) and refreshes every second while shown.
// CRxLinkWndSet keeps one window per running link and closes a window once its device no longer
// runs that link (stopped, or retired by an apply).
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QTableView;
class QTimer;
class QTreeWidget;

namespace kestrel {

class CDb;
class CDbDevice;
class CListModel;
class ILinkStatus;

class CRxLinkWnd : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kRefreshMs = 1000;
    static constexpr size_t kMaxLogRows = 1000;

    CRxLinkWnd(const CDbDevice& device, std::shared_ptr<ILinkStatus> link, QWidget* parent);

    // Counters, group states and new log records.
    void Refresh();
    const ILinkStatus* Link() const { return link_.get(); }

    QLabel* DataCount() const { return data_count_; }
    QLabel* MessageCount() const { return message_count_; }
    QTreeWidget* Groups() const { return groups_; }
    QTableView* LogView() const { return log_view_; }
    size_t LogRowCount() const { return log_rows_.size(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    struct LogRow {
        std::string time, type, level, content;
    };
    void RefreshGroups();
    void TakeLog();

    std::shared_ptr<ILinkStatus> link_;
    QLabel* data_count_ = nullptr;
    QLabel* message_count_ = nullptr;
    QTreeWidget* groups_ = nullptr;
    CListModel* log_model_ = nullptr;
    QTableView* log_view_ = nullptr;
    std::vector<LogRow> log_rows_;
    QTimer* timer_ = nullptr;
};

class CRxLinkWndSet : public QObject {
    Q_OBJECT
  public:
    CRxLinkWndSet(CDb& run_model, QWidget* parent);

    // Shows (making it the first time) the window of the device's running link, in front and
    // kept on top. Null when the device runs no link or its link is stopping.
    CRxLinkWnd* Show(CDbDevice& device);
    // Closes the windows whose link no run device holds any more.
    void Prune();
    size_t size() const { return windows_.size(); }

  private:
    CDb& db_;
    QWidget* parent_;
    QTimer* timer_ = nullptr;
    std::map<const ILinkStatus*, CRxLinkWnd*> windows_;
};

// The navigation tree's status command: the set lives under `owner` (the main frame).
CRxLinkWnd* ShowLinkStatusWindow(QWidget* owner, CDb& run_model, CDbDevice& device);

}  // namespace kestrel
