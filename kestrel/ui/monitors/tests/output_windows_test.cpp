// The output pane and the message window draw the application's models: the lists follow the
// rows (bounds and clears included), a warning brings a hidden pane forward and switches its tab
// at most once per 30 s of the stepped clock, and the message window shows itself on request.
#include <gtest/gtest.h>

#include <QTableView>
#include <string>

#include "kestrel/core/log.h"
#include "kestrel/core/output_model.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/ui/monitors/message_window.h"
#include "kestrel/ui/monitors/output_pane.h"
#include "kestrel/ui/tests/qt_test_env.h"

namespace kestrel {
namespace {

LogRecord Rec(int32_t category, int32_t level, const std::string& content) {
    LogRecord r;
    r.category = category;
    r.level = level;
    r.source = "src";
    r.content = content;
    return r;
}

QString Cell(QTableView* view, int row, int column) {
    return view->model()->index(row, column).data().toString();
}

// A pane in a host that stands for its dock, on a stepped clock; Drain() is the application's
// handling of message 0x52C.
class OutputPane : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_.tick = 1000000;
        CSysClock::SetSource(&clock_);
        host_.show();
    }
    void TearDown() override { CSysClock::SetSource(nullptr); }
    void Drain() {
        pane_.OnLogRows(model_.Drain(queue_, static_cast<int64_t>(CSysClock::UptimeSec())));
    }

    CManualClock clock_;
    CLogQueue queue_;
    COutputPaneModel model_;
    QWidget host_;
    CMainPaneOutput pane_{model_, &host_, &host_};
};

TEST_F(OutputPane, ListsFollowTheModelThroughBoundsAndClears) {
    EXPECT_EQ(pane_.count(), 3);
    EXPECT_EQ(pane_.tabText(1), QString::fromUtf8("运行"));
    EXPECT_EQ(pane_.View(0)->model()->headerData(3, Qt::Horizontal).toString(),
              QString::fromUtf8("内容"));
    EXPECT_EQ(pane_.View(0)->columnWidth(0), 230);
    EXPECT_EQ(pane_.View(0)->columnWidth(3), 420);

    struct Case {
        int already;  // rows of the run list before
        int posted;   // records posted before one drain
        int rows;     // rows shown after
        std::string first, last;
    };
    const Case cases[] = {
        // The queue keeps the newest 1000 of 1500; they fill the list exactly.
        {0, 1500, 1000, "r500", "r1499"},
        // The 1001st row clears the list and stays alone.
        {1000, 1, 1, "r0", "r0"},
        // Cleared in the middle of one drain: as many rows as before, all of them new.
        {10, 1000, 10, "r990", "r999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posted);
        pane_.ClearList(kLogRun);
        for (int i = 0; i < c.already; ++i) queue_.Post(Rec(kLogRun, 0, "old"));
        Drain();
        int redraws = 0;  // old rows replaced must be redrawn
        QAbstractItemModel* model = pane_.View(kLogRun)->model();
        const auto reset =
            QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++redraws; });
        const auto changed =
            QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++redraws; });
        for (int i = 0; i < c.posted; ++i) queue_.Post(Rec(kLogRun, 0, "r" + std::to_string(i)));
        Drain();
        QTableView* view = pane_.View(kLogRun);
        ASSERT_EQ(view->model()->rowCount(), c.rows);
        EXPECT_EQ(Cell(view, 0, 3).toStdString(), c.first);
        EXPECT_EQ(Cell(view, c.rows - 1, 3).toStdString(), c.last);
        EXPECT_EQ(Cell(view, 0, 1), QStringLiteral("0"));
        EXPECT_EQ(Cell(view, 0, 2), QStringLiteral("src"));
        if (c.already > 0) {
            EXPECT_GT(redraws, 0);
        }
        QObject::disconnect(reset);
        QObject::disconnect(changed);
    }
    EXPECT_EQ(pane_.View(kLogSystem)->model()->rowCount(), 0);
    pane_.ClearList(kLogRun);
    EXPECT_EQ(pane_.View(kLogRun)->model()->rowCount(), 0);
    EXPECT_TRUE(model_.Rows(kLogRun).empty());
}

TEST_F(OutputPane, WarningShowsTheHiddenPaneAndSwitchesTabsOncePerThirtySeconds) {
    host_.hide();
    queue_.Post(Rec(kLogRun, 0, "info"));
    Drain();
    EXPECT_TRUE(host_.isHidden());  // information never brings the pane forward

    queue_.Post(Rec(kLogRun, 2, "warn"));
    Drain();
    EXPECT_FALSE(host_.isHidden());
    EXPECT_EQ(pane_.currentIndex(), kLogRun);

    pane_.setCurrentIndex(kLogSystem);  // the user looks elsewhere
    clock_.Advance(10000);
    queue_.Post(Rec(kLogConfig, 5, "err"));
    Drain();
    EXPECT_EQ(pane_.currentIndex(), kLogSystem);
    EXPECT_EQ(Cell(pane_.View(kLogConfig), 0, 1), QStringLiteral("3"));

    clock_.Advance(21000);  // 31 s after the first switch
    queue_.Post(Rec(kLogRun, 1, "again"));
    Drain();
    EXPECT_EQ(pane_.currentIndex(), kLogRun);  // the same tab as before, switched to again
}

TEST(MessageWindow, DrawsTheModelClearsAtItsBoundAndShowsOnRequest) {
    COutputWnd model;
    model.Notify("系统", "before", false);
    CMessageWindow window(model, nullptr);
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("消息"));
    EXPECT_EQ(window.View()->columnWidth(0), 200);
    EXPECT_EQ(window.View()->columnWidth(1), 120);
    ASSERT_EQ(window.View()->model()->rowCount(), 1);  // rows from before the window

    for (int i = 1; i < 500; ++i) model.Notify("s", std::to_string(i), false);
    EXPECT_EQ(window.View()->model()->rowCount(), 500);
    EXPECT_FALSE(window.isVisible());
    model.Notify("RMClient", "hello", true);
    ASSERT_EQ(window.View()->model()->rowCount(), 1);
    EXPECT_EQ(Cell(window.View(), 0, 1), QStringLiteral("RMClient"));
    EXPECT_EQ(Cell(window.View(), 0, 2), QStringLiteral("hello"));
    EXPECT_TRUE(window.isVisible());

    window.ClearRows();
    EXPECT_EQ(window.View()->model()->rowCount(), 0);
    window.Toggle();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(model.Visible());
}

}  // namespace
}  // namespace kestrel
