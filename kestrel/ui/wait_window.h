#pragma once
// CWaitWnd: the progress window of long operations ("Waitting...."): a status line, the newest
// status lines on top, and "终止", which asks the operation to stop after its current step. Any
// thread may show or hide it and add status lines: they travel through its own log queue and
// queued calls, so the operation never waits for the window.
#include <QDialog>
#include <atomic>

#include "kestrel/core/log.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace kestrel {

class CWaitWnd : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kMaxLines = 100;

    explicit CWaitWnd(QWidget* parent = nullptr);

    // Any thread. Each call first clears the stop request.
    void ShowProgress(bool show);
    // Any thread: a status line "%02d:%02d:%02d.%03d %s" with the current time.
    void AddStatus(const std::string& text);
    // Any thread: "终止" was pressed since the last show or hide.
    bool StopRequested() const { return stop_.load(); }

    QListWidget* List() const { return list_; }
    QLabel* StatusLine() const { return status_; }
    QPushButton* StopButton() const { return stop_button_; }

  private:
    void Apply(bool show);
    void DrainStatus();

    CLogQueue queue_;
    std::atomic<bool> stop_{false};
    QLabel* status_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* stop_button_ = nullptr;
};

}  // namespace kestrel
