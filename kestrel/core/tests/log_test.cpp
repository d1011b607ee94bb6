#include "kestrel/core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrel/core/output_model.h"

namespace kestrel {
namespace {

LogRecord Rec(int category, int level, std::string content) {
    LogRecord r;
    r.category = category;
    r.level = level;
    r.source = "Test";
    r.content = std::move(content);
    r.time = TimeParts{2026, 1, 2, 3, 4, 5, 6};
    return r;
}

TEST(LogQueue, KeepsNewestThousandAndNotifiesEachPost) {
    CLogQueue q;
    std::atomic<int> notified{0};
    q.SetNotify([&] { ++notified; });
    for (int i = 0; i < 1500; ++i) q.Post(Rec(0, 0, std::to_string(i)));
    EXPECT_EQ(notified.load(), 1500);
    ASSERT_TRUE(q.HasRecords());
    auto all = q.TakeAll();
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().content, "500");
    EXPECT_EQ(all.back().content, "1499");
    EXPECT_FALSE(q.HasRecords());
    EXPECT_TRUE(q.TakeAll().empty());
}

TEST(LogQueue, ConcurrentProducersLoseNothingBelowTheBound) {
    CLogQueue q;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&q, t] {
            for (int i = 0; i < 200; ++i) q.Post(Rec(t % 3, 0, "x"));
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(q.TakeAll().size(), 800u);
}

TEST(Log, MissingSourceOrContentQueuesNothing) {
    GeneralLogQueue().TakeAll();
    Log(kLogInfo, nullptr, "text");
    Log(kLogInfo, "src", static_cast<const char*>(nullptr));
    EXPECT_FALSE(GeneralLogQueue().HasRecords());
    Log(kLogError, "src", std::string("text"));
    auto all = GeneralLogQueue().TakeAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].category, kLogSystem);
    EXPECT_EQ(all[0].level, 2);  // the integer values are those of the log's readers
}

TEST(Log, LinkAndConfigurationRecords) {
    GeneralLogQueue().TakeAll();
    CLogQueue link;
    LinkLog(&link, " {Sim.1}", "Connect Success.");
    ConfigLog(DeviceSourceText("", "Sim.AE"), "browse");
    auto general = GeneralLogQueue().TakeAll();
    ASSERT_EQ(general.size(), 2u);
    EXPECT_EQ(general[0].category, kLogRun);
    EXPECT_EQ(general[0].level, kLogInfo);
    EXPECT_EQ(general[0].source, " {Sim.1}");
    EXPECT_EQ(general[1].category, kLogConfig);
    EXPECT_EQ(general[1].level, kLogInfo);
    EXPECT_EQ(general[1].source, " {Sim.AE}");
    ASSERT_EQ(link.TakeAll().size(), 1u);
    EXPECT_EQ(DeviceSourceText("", ""), "");
    EXPECT_EQ(DeviceSourceText("A", "B"), " {A}");
}

TEST(OutputPane, RowFormatAndLevelClamp) {
    COutputPaneModel pane;
    CLogQueue q;
    q.Post(Rec(1, 5, "high"));
    q.Post(Rec(1, -3, "low"));
    auto rows = pane.Drain(q, 100);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].time, "2026-01-02 03:04:05 006");
    EXPECT_EQ(rows[0].level, "3");
    EXPECT_EQ(rows[1].level, "0");
    EXPECT_EQ(pane.Rows(1).size(), 2u);
    EXPECT_TRUE(pane.Drain(q, 100).empty());  // a second message finds the queue empty
}

TEST(OutputPane, ThousandFirstRowClearsTheListAndStaysAlone) {
    COutputPaneModel pane;
    for (int i = 0; i < 1000; ++i) pane.Append(Rec(2, 0, std::to_string(i)), 0);
    EXPECT_EQ(pane.Rows(2).size(), 1000u);
    pane.Append(Rec(2, 0, "new"), 0);
    ASSERT_EQ(pane.Rows(2).size(), 1u);
    EXPECT_EQ(pane.Rows(2)[0].content, "new");
    EXPECT_TRUE(pane.Rows(0).empty());
}

TEST(OutputPane, WarningsShowThePaneAndSwitchTabsAtMostEveryThirtySeconds) {
    COutputPaneModel pane;
    pane.SetVisible(false);
    pane.Append(Rec(1, 0, "info"), 5);
    EXPECT_FALSE(pane.Visible());
    EXPECT_EQ(pane.CurrentTab(), 0);
    pane.Append(Rec(1, 2, "warn"), 5);  // the first warning switches even early after start
    EXPECT_TRUE(pane.Visible());
    EXPECT_EQ(pane.CurrentTab(), 1);
    pane.Append(Rec(0, 2, "err"), 20);
    EXPECT_EQ(pane.CurrentTab(), 1);
    pane.Append(Rec(0, 2, "err"), 35);  // exactly 30 s later: not more than 30
    EXPECT_EQ(pane.CurrentTab(), 1);
    pane.Append(Rec(0, 1, "err"), 36);
    EXPECT_EQ(pane.CurrentTab(), 0);
}

TEST(MessageWindow, ClearsAtFiveHundredAndShowsOnRequest) {
    COutputWnd wnd;
    for (int i = 0; i < 500; ++i) wnd.Notify("s", std::to_string(i), false);
    EXPECT_FALSE(wnd.Visible());
    EXPECT_EQ(wnd.Rows().size(), 500u);
    wnd.Notify("系统", "hello", true);
    ASSERT_EQ(wnd.Rows().size(), 1u);
    EXPECT_EQ(wnd.Rows()[0].content, "hello");
    EXPECT_EQ(wnd.Rows()[0].time.size(), 23u);
    EXPECT_TRUE(wnd.Visible());
}

}  // namespace
}  // namespace kestrel
