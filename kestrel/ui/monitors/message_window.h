#pragma once
// CMessageWindow: the message window ("消息"), a non-modal window that draws the application's
// message window model (COutputWnd) as its rows arrive, and shows itself when a row asks.
#include <QWidget>

#include "kestrel/core/output_model.h"

class QMenu;
class QTableView;

namespace kestrel {

class CListModel;

class CMessageWindow : public QWidget {
    Q_OBJECT
  public:
    CMessageWindow(COutputWnd& model, QWidget* parent);
    ~CMessageWindow() override;

    // Command 32803.
    void Toggle();
    // The context menu's "清除".
    void ClearRows();
    QMenu* ContextMenu();
    QTableView* View() const { return view_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void OnRow(bool cleared, bool show);

    COutputWnd& model_;
    CListModel* rows_ = nullptr;
    QTableView* view_ = nullptr;
};

}  // namespace kestrel
