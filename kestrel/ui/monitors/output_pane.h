#pragma once
// CMainPaneOutput: the output pane, one list per log category in the tabs "系统", "运行", "配置".
// It draws the application's pane model, which holds the rows and the rules (bounds, levels, tab
// switches); the lists are views over those rows, not copies.
#include <QTabWidget>
#include <array>
#include <cstdint>
#include <vector>

#include "kestrel/core/output_model.h"

class QMenu;
class QTableView;

namespace kestrel {

class CListModel;

class CMainPaneOutput : public QTabWidget {
    Q_OBJECT
  public:
    // `host` is what shows and hides the pane (its dock); the pane itself when null.
    CMainPaneOutput(COutputPaneModel& model, QWidget* host, QWidget* parent);

    // Rows the application just appended to the model: the lists follow, a warning brings the
    // pane forward and may switch the tab.
    void OnLogRows(const std::vector<PaneRow>& rows);

    // The context menu's commands.
    void ClearList(int category);
    void SetAutoScroll(int category, bool on);
    QMenu* ContextMenu(int category);

    QTableView* View(int category) const { return views_.at(category); }

  protected:
    // Keeps the model's visible flag on what the user did to the pane.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    COutputPaneModel& model_;
    QWidget* host_;
    std::array<CListModel*, 3> models_{};
    std::array<QTableView*, 3> views_{};
    uint64_t tab_switches_seen_ = 0;
};

}  // namespace kestrel
