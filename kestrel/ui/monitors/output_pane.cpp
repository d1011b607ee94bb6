/*
 * Shows the pane model's three log categories as tabs, each a CListModel whose cells read that
 * category's rows straight from the model. The application appends to the model and then calls
 * OnLogRows. OnLogRows works out, per category, whether rows were appended or the list was
 * cleared, follows auto-scroll, brings the host back and applies a pending tab switch. The host's
 * show and hide events keep the model's visible flag through eventFilter. The context menu
 * commands change the model first and then tell the list.
 */
#include "kestrel/ui/monitors/output_pane.h"

#include <QEvent>
#include <QMenu>
#include <QTableView>

#include "kestrel/core/output_model.h"
#include "kestrel/ui/monitors/list_model.h"
#include "kestrel/ui/ui_text.h"

namespace kestrel {

namespace {
const std::vector<int> kPaneWidths = {230, 60, 260, 420};
}  // namespace

CMainPaneOutput::CMainPaneOutput(COutputPaneModel& model, QWidget* host, QWidget* parent)
    : QTabWidget(parent), model_(model), host_(host != nullptr ? host : this) {
    setObjectName("OutputPaneTabs");
    setTabPosition(QTabWidget::South);
    const QStringList headers = {QTr("时间"), QTr("级别"), QTr("来源"), QTr("内容")};
    for (int category = 0; category < 3; ++category) {
        auto cell = [this, category](int row, int column) {
            const PaneRow& r = model_.Rows(category)[static_cast<size_t>(row)];
            switch (column) {
                case 0:
                    return QText(r.time);
                case 1:
                    return QText(r.level);
                case 2:
                    return QText(LogSourceText(r.source));
                default:
                    return QText(r.content);
            }
        };
        models_[category] = new CListModel(headers, cell, this);
        QTableView* view = MakeListView(models_[category], kPaneWidths, this);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this, [this, category, view](QPoint p) {
            QMenu* menu = ContextMenu(category);
            menu->exec(view->viewport()->mapToGlobal(p));
            menu->deleteLater();
        });
        views_[category] = view;
        addTab(view, QTr(CategoryName(category)));
        // Rows the model holds already (records drained before the window existed).
        models_[category]->Update(static_cast<int>(model_.Rows(category).size()), false);
    }
    // Remembering the switch counter here means OnLogRows moves the tab only for switches the
    // model records later.
    tab_switches_seen_ = model_.TabSwitches();
    setCurrentIndex(model_.CurrentTab());
    host_->installEventFilter(this);
}

bool CMainPaneOutput::eventFilter(QObject* watched, QEvent* event) {
    if (watched == host_) {
        // Only an explicit hide counts: a pane hidden with its minimised frame stays "shown".
        if (event->type() == QEvent::Hide && host_->isHidden()) model_.SetVisible(false);
        if (event->type() == QEvent::Show) model_.SetVisible(true);
    }
    return QTabWidget::eventFilter(watched, event);
}

void CMainPaneOutput::OnLogRows(const std::vector<PaneRow>& rows) {
    // A row counts toward the category whose name equals its category text; a row matching none of
    // the three is counted nowhere.
    std::array<size_t, 3> appended{};
    for (const PaneRow& r : rows) {
        for (int category = 0; category < 3; ++category) {
            if (r.category == CategoryName(category)) ++appended[category];
        }
    }
    for (int category = 0; category < 3; ++category) {
        if (appended[category] == 0) continue;
        const int before = models_[category]->rowCount();
        const size_t now = model_.Rows(category).size();
        // The list was cleared at its bound when the new rows do not simply follow the old.
        const bool cleared = static_cast<size_t>(before) + appended[category] != now;
        // For example, 500 rows before, 3 appended and 3 now gives a clear and a reset, while 10
        // before, 2 appended and 12 now inserts rows 10 and 11.
        models_[category]->Update(static_cast<int>(now), cleared);
        if (model_.AutoScroll(category)) views_[category]->scrollToBottom();
    }
    // eventFilter clears the flag on an explicit hide, so a hidden host comes back only once the
    // model's flag is on again.
    if (model_.Visible() && host_->isHidden()) host_->show();
    // Comparing counters rather than tab indices lets a repeated switch to the same tab still pull
    // the user back.
    if (model_.TabSwitches() != tab_switches_seen_) {
        tab_switches_seen_ = model_.TabSwitches();
        setCurrentIndex(model_.CurrentTab());
    }
}

void CMainPaneOutput::ClearList(int category) {
    model_.ClearList(category);
    models_.at(category)->Update(0, true);
}

void CMainPaneOutput::SetAutoScroll(int category, bool on) {
    model_.SetAutoScroll(category, on);
    // Turning scrolling on jumps to the newest row at once rather than at the next append.
    if (on) views_.at(category)->scrollToBottom();
}

QMenu* CMainPaneOutput::ContextMenu(int category) {
    auto* menu = new QMenu(this);
    menu->addAction(QTr("清空"), this, [this, category] { ClearList(category); });
    const bool scrolling = model_.AutoScroll(category);
    menu->addAction(QTr("停止滚动"), this, [this, category] { SetAutoScroll(category, false); })
        ->setEnabled(scrolling);
    menu->addAction(QTr("自动滚动"), this, [this, category] { SetAutoScroll(category, true); })
        ->setEnabled(!scrolling);
    return menu;
}

}  // namespace kestrel
