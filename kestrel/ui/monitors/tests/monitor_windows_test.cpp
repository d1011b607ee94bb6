// The event window fed through the event store, and the status window of a link to the
// simulation server stepped by hand.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QTableView>
#include <QTreeWidget>

#include "kestrel/opc/link/rx_link_factory.h"
#include "kestrel/opc/link/tests/link_fixture.h"
#include "kestrel/ui/monitors/event_wnd.h"
#include "kestrel/ui/monitors/rx_link_wnd.h"
#include "kestrel/ui/tests/qt_test_env.h"

namespace kestrel {
namespace {

QString Cell(QTableView* view, int row, int column, int role = Qt::DisplayRole) {
    return view->model()->index(row, column).data(role).toString();
}

// Deletes the menu after reading it, so each call needs a fresh ContextMenu().
QStringList MenuTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions()) texts << a->text();
    delete menu;
    return texts;
}

// Record i carries message "e<i>" and json {"n":i} under one device, so the checked cells and kept
// messages identify which record they hold.
EventList Events(int from, int count) {
    EventList list;
    for (int i = from; i < from + count; ++i) {
        COPCEventRecord r;
        r.device = "锅炉";
        r.message = "e" + std::to_string(i);
        r.json = "{\"n\":" + std::to_string(i) + "}";
        list.push_back(r);
    }
    return list;
}

// kClearAtRow and kMaxKept work apart: the list empties at its 500th row while the kept records
// run on to 1000.
TEST(EventWindow, KeepsTheNewestThousandAndEmptiesItsListAtTheFiveHundredthRow) {
    CEventStore store;
    COPCEventWnd window(store, nullptr);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("OPC Alarm & Event"));
    store.AddEventBatch(Events(0, 499));
    store.DistributeEvents();
    EXPECT_EQ(window.View()->model()->rowCount(), 499);

    store.AddEventBatch(Events(499, 1));  // the 500th row empties the list before it is added
    store.DistributeEvents();
    ASSERT_EQ(window.View()->model()->rowCount(), 1);
    EXPECT_EQ(Cell(window.View(), 0, 1), QString::fromUtf8("锅炉"));
    EXPECT_EQ(Cell(window.View(), 0, 2), QStringLiteral("{\"n\":499}"));
    // The kept records survive the list's emptying: all 500 are still there.
    EXPECT_EQ(window.Kept().size(), 500u);

    store.AddEventBatch(Events(500, 501));  // the 1001st record drops the oldest kept
    store.DistributeEvents();
    // 500 plus 501 makes 1001 records, one over kMaxKept, so e0 is dropped and e1 to e1000 remain.
    ASSERT_EQ(window.Kept().size(), 1000u);
    EXPECT_EQ(window.Kept().front().message, "e1");
    EXPECT_EQ(window.Kept().back().message, "e1000");

    window.ClearAll();
    EXPECT_TRUE(window.Kept().empty());
    EXPECT_EQ(window.View()->model()->rowCount(), 0);
}

TEST(EventWindow, CopyIsOfferedOnlyForASelectedRowAndPutsTheExactText) {
    CEventStore store;
    COPCEventWnd window(store, nullptr);
    window.Add(Events(0, 1)[0]);
    window.Add(Events(1, 1)[0]);
    const QString copy = QString::fromUtf8("复制到剪切板");
    // Seeding the clipboard shows that a copy without a selection writes nothing.
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    EXPECT_EQ(MenuTexts(window.ContextMenu()), QStringList{QString::fromUtf8("清空")});
    EXPECT_FALSE(window.CopySelected());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));

    // Row 1 is the second record added, so the copied content is {"n":1}.
    window.View()->selectRow(1);
    EXPECT_EQ(MenuTexts(window.ContextMenu()), (QStringList{copy, QString::fromUtf8("清空")}));
    EXPECT_TRUE(window.CopySelected());
    EXPECT_EQ(QApplication::clipboard()->text(),
              QString::fromUtf8("Source:锅炉\r\nContent:{\"n\":1}\r\n"));
}

using LinkStatus = testing::LinkFixture;

TEST_F(LinkStatus, GroupsShowTheLinkStateCountersAndLog) {
    // The fixture's device already has a group, the one with 4 tags checked below; G2 adds a
    // second group with no tags.
    auto* group = static_cast<CDbGroup*>(device_->AddGroup(std::make_unique<CDbGroup>()));
    group->name = "G2";
    StartLink();
    {
        // Without a show, the window's timer never starts, so the test calls Refresh by hand.
        CRxLinkWnd window(*device_, link_, nullptr);
        QTreeWidget* groups = window.Groups();
        ASSERT_EQ(groups->topLevelItemCount(), 2);
        for (int i = 0; i < 2; ++i) {
            // Before the link has run it publishes no group states, so every row reads 未连接 with
            // blank columns.
            EXPECT_EQ(groups->topLevelItem(i)->text(2), QString::fromUtf8("未连接")) << i;
            EXPECT_EQ(groups->topLevelItem(i)->text(3), QString()) << i;
        }
        EXPECT_EQ(groups->topLevelItem(0)->text(1), QStringLiteral("4"));
        EXPECT_EQ(groups->topLevelItem(1)->text(1), QStringLiteral("0"));

        Run(3000);
        // Refresh pulls in the counters, group states and log records the link produced while it
        // ran, as the timer would.
        window.Refresh();
        for (int i = 0; i < 2; ++i) {
            QTreeWidgetItem* row = groups->topLevelItem(i);
            EXPECT_EQ(row->text(2), QString::fromUtf8("已连接")) << i;
            EXPECT_EQ(row->text(3), QStringLiteral("OK")) << i;
            EXPECT_EQ(row->text(4), QStringLiteral("OK")) << i;
        }
        EXPECT_EQ(groups->topLevelItem(0)->text(5), QStringLiteral("4"));
        const LinkCounters c = link_->Counters();
        EXPECT_GT(c.data_values, 0u);
        EXPECT_EQ(window.DataCount()->text(), QString::number(c.data_values));
        EXPECT_EQ(window.MessageCount()->text(), QString::number(c.data_callbacks));
        ASSERT_GT(window.LogRowCount(), 0u);
        EXPECT_EQ(Cell(window.LogView(), 0, 1), QStringLiteral("1"));  // category: run
        EXPECT_EQ(Cell(window.LogView(), 0, 3), QStringLiteral("Open..."));
    }

    // The tree's command: one window per running link, closed once the device stops running it.
    QWidget frame;
    // Attaching the link is what lets RunningLinkOf find it; without it ShowLinkStatusWindow
    // returns null.
    device_->AttachLink(std::make_unique<CRxLinkHandle>(link_));
    CRxLinkWnd* shown = ShowLinkStatusWindow(&frame, db_, *device_);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    // A second call reuses the set found under frame and the window keyed by the same link.
    EXPECT_EQ(ShowLinkStatusWindow(&frame, db_, *device_), shown);
    auto* set = frame.findChild<CRxLinkWndSet*>();
    ASSERT_NE(set, nullptr);
    device_->SignalStopLink();
    device_->WaitLinkStopped(0);  // the link was let go of; the stepped thread never ends
    // No device holds the link any more, so Prune deletes the window, which was a child of frame.
    set->Prune();
    EXPECT_EQ(set->size(), 0u);
    EXPECT_EQ(frame.findChild<CRxLinkWnd*>(), nullptr);
    link_->EndManual();
    link_.reset();
}

}  // namespace
}  // namespace kestrel
