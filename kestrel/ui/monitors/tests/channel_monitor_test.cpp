// The Modbus traffic monitor of a channel that a libmodbus master reads over 127.0.0.1: kept in
// step with the channel's monitor flag, its header and its coloured rows.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include <QColor>
#include <QLabel>
#include <QTableView>
#include <atomic>
#include <thread>

#include "kestrel/channels/channel_set.h"
#include "kestrel/channels/http/ht_channel.h"
#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ui/monitors/channel_wnd.h"

namespace kestrel {
namespace {

QString Cell(QTableView* view, int row, int column) {
    return view->model()->index(row, column).data().toString();
}

TEST(ModbusMonitor, ShowsAMastersTrafficAndTheClientAndCommHeader) {
    // Unit 1 exists once a tag is mapped there; the registers read lie beside it and read 0.
    CDb db("");
    auto* device = db.AddDevice(std::make_unique<CDbDevice>());
    device->name = "dev";
    auto* group = static_cast<CDbGroup*>(device->AddGroup(device->NewGroup()));
    group->name = "grp";
    auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
    tag->name = "t";
    tag->flags |= kTagModbusMapped;
    tag->modbus.function = 3;
    tag->modbus.address = 100;
    tag->modbus.format = 1;
    tag->modbus.unit = 1;
    db.BuildIndex();
    ChannelSet channels;
    auto* mb = static_cast<CMBChannel*>(channels.Create(kChannelModbus));
    mb->cflg = kChannelEnabled;
    mb->port = 0;
    mb->bind_address = "127.0.0.1";
    channels.StartAll(ChannelContext{.db = &db});
    mb->Poll();
    const int port = mb->listening_port();
    ASSERT_GT(port, 0);
    QWidget frame;
    CChannelMonitors monitors(channels, &frame);
    monitors.Reconcile();
    EXPECT_EQ(monitors.WindowOf(mb), nullptr);  // not asked for yet

    std::atomic<int> stage{0};
    int read = -1;
    int error = 0;
    std::thread master([&] {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 10, 0);
        uint16_t regs[10];
        if (modbus_connect(ctx) == 0) read = modbus_read_registers(ctx, 0, 10, regs);
        error = errno;
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        modbus_close(ctx);
        modbus_free(ctx);
    });
    while (stage.load() == 0) mb->Poll();
    if (read != 10) {
        stage = 2;
        master.join();
        FAIL() << modbus_strerror(error);
    }
    mb->Poll();  // publishes the client count

    mb->ShowMonitor();  // runtime control's channel command in the run state
    monitors.Reconcile();
    auto* window = static_cast<CMBChannelWnd*>(monitors.WindowOf(mb));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Modbus服务"));
    EXPECT_EQ(window->ClientField()->text(), QStringLiteral("1"));
    EXPECT_EQ(window->CommField()->text(), QStringLiteral("Rx:1 Tx:1"));
    int rx = -1, tx = -1;
    for (size_t i = 0; i < window->RecordCount(); ++i) {
        if (window->Record(i).direction == kTrafficRx && window->Record(i).length == 12)
            rx = static_cast<int>(i);
        if (window->Record(i).direction == kTrafficTx) tx = static_cast<int>(i);
    }
    ASSERT_GE(rx, 0);
    ASSERT_GT(tx, rx);
    QTableView* view = window->View();
    EXPECT_EQ(Cell(view, rx, 1), QStringLiteral("RX"));
    EXPECT_EQ(Cell(view, rx, 3), QStringLiteral("12"));
    EXPECT_TRUE(Cell(view, rx, 4).endsWith(QStringLiteral("00 06 01 03 00 00 00 0A")));
    EXPECT_EQ(Cell(view, tx, 1), QStringLiteral("TX"));
    EXPECT_EQ(Cell(view, tx, 3), QStringLiteral("29"));  // MBAP, code, count, 20 zero bytes
    EXPECT_EQ(view->model()->index(tx, 0).data(Qt::ForegroundRole).value<QColor>(),
              QColor(0, 0, 255));
    EXPECT_EQ(view->model()->index(rx, 0).data(Qt::BackgroundRole).value<QColor>(),
              QColor(200, 200, 200));

    channels.HideAll();  // the switch to edit
    monitors.Reconcile();
    EXPECT_FALSE(window->isVisible());
    mb->ShowMonitor();
    monitors.Reconcile();
    EXPECT_TRUE(window->isVisible());
    // While the main window is away the monitor stays hidden with its flag on; it comes back.
    monitors.SetSuspended(true);
    EXPECT_FALSE(window->isVisible());
    monitors.Reconcile();
    EXPECT_FALSE(window->isVisible());
    monitors.SetSuspended(false);
    EXPECT_TRUE(window->isVisible());
    window->close();  // the user closes it: the monitor stays off
    monitors.Reconcile();
    EXPECT_FALSE(window->isVisible());

    stage = 2;
    master.join();
    channels.StopAll();  // an apply retires the channel and its window goes
    monitors.Reconcile();
    EXPECT_EQ(monitors.WindowOf(mb), nullptr);
}

// The HTTP service's rows come from its own threads under the monitor's lock; they keep the
// default colours and its "Comm:" stays empty.
TEST(HttpMonitor, FollowsTheRowsWithoutColoursOrCounters) {
    ChannelSet channels;
    auto* ht = static_cast<CHTChannel*>(channels.Create(kChannelHttp));
    QWidget frame;
    CChannelMonitors monitors(channels, &frame);
    std::thread writer([ht] {
        for (int i = 0; i < 1005; ++i) ht->monitor().Add(i % 3, "row %d", i);
    });
    writer.join();
    ht->ShowMonitor();
    monitors.Reconcile();
    auto* window = static_cast<CHTChannelWnd*>(monitors.WindowOf(ht));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("HTTP服务"));
    EXPECT_TRUE(window->CommField()->text().isEmpty());
    QTableView* view = window->View();
    ASSERT_EQ(view->model()->rowCount(), 1000);
    EXPECT_EQ(Cell(view, 0, 2), QStringLiteral("row 5"));
    EXPECT_EQ(Cell(view, 999, 2), QStringLiteral("row 1004"));
    EXPECT_FALSE(view->model()->index(1, 0).data(Qt::BackgroundRole).isValid());

    ht->monitor().Add(kTrafficTx, "newest");  // the ring moves on: every row shifts by one
    monitors.Reconcile();
    EXPECT_EQ(Cell(view, 0, 2), QStringLiteral("row 6"));
    EXPECT_EQ(Cell(view, 999, 2), QStringLiteral("newest"));
}

}  // namespace
}  // namespace kestrel
