/*
 * Tests the bounded log queue, the logging helpers, the output pane and message window models, and
 * the per-cause limiter. Rec builds records that are posted to a CLogQueue, drained into the pane,
 * or passed to CLogLimiter::Admit with explicit millisecond times. The general-log tests share
 * GeneralLogQueue, so each one empties it first with TakeAll. The last test installs a
 * CManualClock so that LinkLog's limiting sees controlled times, and it restores the system source
 * at its end.
 */
#include "kestrel/core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "kestrel/core/output_model.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {
namespace {

// The source and time are fixed so that the formatted rows can be compared exactly.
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
    // Only 1000 records are kept, and the oldest are dropped, so the posts "0" to "499" are lost
    // and "500" to "1499" remain.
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
            // 4 threads × 200 posts is 800, below the 1000 bound, so every post must survive.
            for (int i = 0; i < 200; ++i) q.Post(Rec(t % 3, 0, "x"));
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(q.TakeAll().size(), 800u);
}

TEST(Log, MissingSourceOrContentQueuesNothing) {
    // Empties the shared queue of records left by earlier tests.
    GeneralLogQueue().TakeAll();
    Log(kLogInfo, nullptr, "text");
    // The cast selects the const char* overload with a null content.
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
    // Shown by the results: ("", "Sim.AE") gives " {Sim.AE}", ("A", "B") gives " {A}", and two
    // empty names give "".
    ConfigLog(DeviceSourceText("", "Sim.AE"), "browse");
    auto general = GeneralLogQueue().TakeAll();
    ASSERT_EQ(general.size(), 2u);
    EXPECT_EQ(general[0].category, kLogRun);
    EXPECT_EQ(general[0].level, kLogInfo);
    EXPECT_EQ(general[0].source, " {Sim.1}");
    EXPECT_EQ(general[1].category, kLogConfig);
    EXPECT_EQ(general[1].level, kLogInfo);
    EXPECT_EQ(general[1].source, " {Sim.AE}");
    // The link's own queue also receives its LinkLog record.
    ASSERT_EQ(link.TakeAll().size(), 1u);
    EXPECT_EQ(DeviceSourceText("", ""), "");
    EXPECT_EQ(DeviceSourceText("A", "B"), " {A}");
}

TEST(OutputPane, RowFormatAndLevelClamp) {
    COutputPaneModel pane;
    CLogQueue q;
    q.Post(Rec(1, 5, "high"));
    q.Post(Rec(1, -3, "low"));
    // Levels are clamped into 0 to 3, so 5 becomes "3" and −3 becomes "0".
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
    // Category 2 fills to 1000 rows, and the next append clears them and starts over with itself.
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
    // An info record leaves a hidden pane hidden.
    pane.Append(Rec(1, 0, "info"), 5);
    EXPECT_FALSE(pane.Visible());
    EXPECT_EQ(pane.CurrentTab(), 0);
    pane.Append(Rec(1, 2, "warn"), 5);  // the first warning switches even early after start
    EXPECT_TRUE(pane.Visible());
    EXPECT_EQ(pane.CurrentTab(), 1);
    // Only 15 s have passed since the switch at 5 s, so the tab stays.
    pane.Append(Rec(0, 2, "err"), 20);
    EXPECT_EQ(pane.CurrentTab(), 1);
    pane.Append(Rec(0, 2, "err"), 35);  // exactly 30 s later: not more than 30
    EXPECT_EQ(pane.CurrentTab(), 1);
    // 31 s after the last switch, a category 0 record moves the tab.
    pane.Append(Rec(0, 1, "err"), 36);
    EXPECT_EQ(pane.CurrentTab(), 0);
}

TEST(MessageWindow, ClearsAtFiveHundredAndShowsOnRequest) {
    COutputWnd wnd;
    for (int i = 0; i < 500; ++i) wnd.Notify("s", std::to_string(i), false);
    EXPECT_FALSE(wnd.Visible());
    EXPECT_EQ(wnd.Rows().size(), 500u);
    // The 501st notice clears the list, and its show flag opens the window.
    wnd.Notify("系统", "hello", true);
    ASSERT_EQ(wnd.Rows().size(), 1u);
    EXPECT_EQ(wnd.Rows()[0].content, "hello");
    // 23 characters is the length of "2026-01-02 03:04:05 006".
    EXPECT_EQ(wnd.Rows()[0].time.size(), 23u);
    EXPECT_TRUE(wnd.Visible());
}

// One peer writing 15,000 times a second makes the link log four lines per write. What passes
// is bounded per cause, and nothing is dropped without being counted in a report.
TEST(LogLimiter, AFloodOfOneCausePassesABurstThenOnePerSecondAndCountsTheRest) {
    CLogLimiter limiter;
    const char* lines[] = {"Write Item:...", "Write Item: Async...", "Async Write Commit!",
                           "Write Item:写操作完成!"};
    const uint64_t start_ms = 5000000;
    constexpr uint64_t kSeconds = 10;
    constexpr uint64_t kWritesPerSecond = 15000;
    size_t passed = 0, reported = 0, reports = 0;
    std::vector<LogRecord> out;
    const auto count = [&] {
        for (const LogRecord& r : out) {
            ++reports;
            size_t n = 0;
            ASSERT_EQ(std::sscanf(r.content.c_str(), "已抑制 %zu 条相似的消息", &n), 1)
                << r.content;
            reported += n;
            EXPECT_EQ(r.source, "Kestrel.Sim.1");
            EXPECT_EQ(r.category, kLogRun);
        }
        out.clear();
    };
    for (uint64_t i = 0; i < kSeconds * kWritesPerSecond; ++i) {
        // 15000 writes share each second, so about 15 consecutive writes get the same millisecond.
        const uint64_t now = start_ms + i * 1000 / kWritesPerSecond;
        for (const char* line : lines) {
            // Each of the four lines is its own cause with the same source.
            if (limiter.Admit(kLogRun, kLogInfo, "Kestrel.Sim.1", line, now, &out)) ++passed;
        }
        // Reports are collected after every write so that out stays small.
        count();
    }
    // Quiet for a second: the last counts are reported by the next record of any cause.
    EXPECT_TRUE(limiter.Admit(kLogSystem, kLogInfo, "系统", "other", start_ms + 11000, &out));
    count();
    // Each cause may pass its burst plus kPerSecond for each of the 10 seconds, and the bounds
    // allow one more or a few fewer at the edges.
    const size_t per_cause =
        static_cast<size_t>(CLogLimiter::kBurst + kSeconds * CLogLimiter::kPerSecond);
    EXPECT_LE(passed, 4 * (per_cause + 1));
    EXPECT_GE(passed, 4 * per_cause - 4);
    // Every write either passed or was counted in a report.
    EXPECT_EQ(passed + reported, 4 * kSeconds * kWritesPerSecond);
    // At most one report per cause per second, plus the final flush.
    EXPECT_LE(reports, 4 * (kSeconds + 1));
}

// Texts that differ only in numbers are one cause; other causes are not held back by a flood;
// a flood of distinct texts is bounded by the shared bucket and counted too.
TEST(LogLimiter, CausesIgnoreNumbersAndManyDistinctTextsShareOneBound) {
    CLogLimiter limiter;
    const uint64_t now = 7000000;
    size_t passed = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string text =
            "peer 10.0.0." + std::to_string(i) + ":" + std::to_string(5000 + i);
        // The 100 texts differ only in digits, so they form one cause, and at one instant only its
        // burst passes.
        if (limiter.Admit(kLogSystem, kLogInfo, "Modbus", text, now, nullptr)) ++passed;
    }
    EXPECT_EQ(passed, static_cast<size_t>(CLogLimiter::kBurst));
    // A different text from the same source is a separate cause and still passes.
    EXPECT_TRUE(limiter.Admit(kLogSystem, kLogInfo, "Modbus", "another cause", now, nullptr));
    // The same text from another source is not held back, so the cause includes the source.
    EXPECT_TRUE(limiter.Admit(kLogSystem, kLogInfo, "Http", "peer 10.0.0.1:5000", now, nullptr));

    passed = 0;
    std::vector<LogRecord> out;
    for (int i = 0; i < 5000; ++i) {
        std::string text = "tag ";
        // The suffix spells i in base 26 with letters, so every text has no digits and is a
        // distinct cause; i = 0 still gets one letter.
        for (int k = i; k > 0 || text.size() == 4; k /= 26) text += static_cast<char>('a' + k % 26);
        if (limiter.Admit(kLogSystem, kLogInfo, "Http", text, now, &out)) ++passed;
    }
    EXPECT_LE(passed, static_cast<size_t>(CLogLimiter::kGlobalBurst));
    EXPECT_LE(limiter.CauseCount(), CLogLimiter::kMaxCauses);
    // Two seconds later, this Admit puts the held counts into out.
    limiter.Admit(kLogSystem, kLogInfo, "Http", "later", now + 2000, &out);
    size_t reported = 0;
    for (const LogRecord& r : out) {
        size_t n = 0;
        if (std::sscanf(r.content.c_str(), "已抑制 %zu 条相似的消息", &n) == 1) reported += n;
    }
    // The 100 − kBurst texts suppressed in the first flood were held with a null out and are
    // reported now, next to the 5000 distinct texts.
    EXPECT_EQ(passed + reported, 5000u + 100u - CLogLimiter::kBurst);
}

// Through the general log: the link's own queue keeps every record, the general queue the
// limited stream with the report in front of the next record that passes.
TEST(LogLimiter, GeneralLogIsLimitedAndTheLinkQueueKeepsEverything) {
    CManualClock clock;
    clock.tick = 9000000;
    CSysClock::SetSource(&clock);
    GeneralLogQueue().TakeAll();
    CLogQueue link;
    for (int i = 0; i < 100; ++i) LinkLog(&link, "Dev", "Write Item:...");
    EXPECT_EQ(link.TakeAll().size(), 100u);
    // The link queue got all 100 records, but the general queue got only the burst.
    EXPECT_EQ(GeneralLogQueue().TakeAll().size(), static_cast<size_t>(CLogLimiter::kBurst));
    clock.Advance(1500);
    LinkLog(&link, "Dev", "Write Item:...");
    const auto general = GeneralLogQueue().TakeAll();
    // The report comes in front of the record that passes.
    ASSERT_EQ(general.size(), 2u);
    // 80 is the 100 identical writes minus those that passed in the burst.
    EXPECT_EQ(general[0].content, "已抑制 80 条相似的消息: Write Item:...");
    EXPECT_EQ(general[0].source, "Dev");
    EXPECT_EQ(general[1].content, "Write Item:...");
    CSysClock::SetSource(nullptr);
}

}  // namespace
}  // namespace kestrel
