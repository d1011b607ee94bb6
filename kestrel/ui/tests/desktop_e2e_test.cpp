// The gateway with its window on a copy of the demo project, drawn by a real X server (the test
// runs under Xvfb): the main window, a monitor window and a dialog are captured from the screen
// and must show something. With KESTREL_SCREENSHOTS set, the captures are kept there as PNG
// (named with KESTREL_E2E_VARIANT when set); KESTREL_E2E_THEME=dark draws on a dark theme.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QSet>
#include <QWindow>
#include <filesystem>

#include "kestrel/app/app.h"
#include "kestrel/core/log.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/testing/window/window_fixture.h"
#include "kestrel/ui/about_dlg.h"
#include "kestrel/ui/browse/tag_select_wnd.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/navi_tree.h"
#include "kestrel/ui/qt_main_loop.h"
#include "kestrel/ui/tests/qt_test_env.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/grid_model.h"
#include "kestrel/ui/views/view_grid_bars.h"
#include "kestrel/ui/views/view_rs_group.h"

// Last: its macros would clash with names of the OPC layer headers above.
#include <modbus.h>

namespace fs = std::filesystem;

namespace kestrel {
namespace {

// Replaces the first `from` in the file (which must have it) by `to`.
void Replace(const fs::path& p, const std::string& from, const std::string& to) {
    ASSERT_TRUE(testing::ReplaceInFile(p, from, to)) << from << " in " << p;
}

template <class F>
bool Spin(F done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

void Settle(int ms) {
    Spin([] { return false; }, ms);
}

// A capture of what the X server shows of `w`: not blank when it has more than a handful of
// colours and no single colour covers nearly all of it.
QImage Capture(QWidget* w, const char* name) {
    w->raise();
    Settle(300);
    QImage image = w->screen()->grabWindow(w->winId()).toImage();
    if (const char* dir = std::getenv("KESTREL_SCREENSHOTS"); dir != nullptr && dir[0] != '\0') {
        const char* variant = std::getenv("KESTREL_E2E_VARIANT");
        image.save(QString::fromUtf8(dir) + "/" + name +
                   (variant != nullptr ? QString("_") + variant : QString()) + ".png");
    }
    return image;
}

// A dark desktop theme, as a dark platform theme hands it to the program.
void UseDarkTheme() {
    QApplication::setStyle("Fusion");
    QPalette p;
    p.setColor(QPalette::Window, QColor(45, 45, 48));
    p.setColor(QPalette::WindowText, QColor(230, 230, 230));
    p.setColor(QPalette::Base, QColor(30, 30, 30));
    p.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    p.setColor(QPalette::Text, QColor(230, 230, 230));
    p.setColor(QPalette::Button, QColor(60, 60, 64));
    p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    p.setColor(QPalette::Highlight, QColor(38, 79, 120));
    p.setColor(QPalette::HighlightedText, Qt::white);
    QApplication::setPalette(p);
}

void ExpectNotBlank(const QImage& image, const char* what) {
    ASSERT_FALSE(image.isNull()) << what;
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) ++counts[image.pixel(x, y)];
    }
    int total = 0, top = 0;
    for (int c : counts) {
        total += c;
        top = std::max(top, c);
    }
    EXPECT_GT(counts.size(), 16) << what << " shows too few colours";
    EXPECT_LT(top, total * 95 / 100) << what << " is one colour";
}

class DesktopDemo : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(testing::SourceDir().empty());
        temp_.CopyFrom(testing::SourceDir() / "examples" / "demo");
        modbus_port_ = testing::FreePort();
        const fs::path list = home_ / "xoproject" / "ks_opc.xml";
        Replace(list, "port=\"1502\"", "port=\"" + std::to_string(modbus_port_) + "\"");
        Replace(list, "port=\"8080\"", "port=\"" + std::to_string(testing::FreePort()) + "\"");
        Replace(home_ / "kestrel.xml", "port=\"9210\"",
                "port=\"" + std::to_string(testing::FreePort()) + "\"");
        if (const char* theme = std::getenv("KESTREL_E2E_THEME");
            theme && std::string(theme) == "dark")
            UseDarkTheme();
        gateway_ = std::make_unique<testing::WindowFixture>(home_);
        ASSERT_TRUE(gateway_->Start([](CMainFrame& frame) {
            frame.resize(1280, 800);
            frame.show();
        }));
        app_ = &gateway_->app();
        frame_ = &gateway_->frame();
    }

    testing::TempHome temp_{"e2e"};
    const fs::path home_ = temp_.path();
    int modbus_port_ = 0;
    std::unique_ptr<testing::WindowFixture> gateway_;
    CKestrelApp* app_ = nullptr;
    CMainFrame* frame_ = nullptr;
};

TEST_F(DesktopDemo, MainWindowDialogAndMonitorAreDrawnAndTrayExitEndsCleanly) {
    ASSERT_NE(QGuiApplication::platformName(), "offscreen") << "run under an X server";
    // The demo's values arrive; its group is opened in the run tree.
    CMainPanelNaviTreeCtrl& tree = *frame_->Tree();
    ASSERT_TRUE(Spin([&] {
        for (auto& d : app_->RunModel().devices)
            for (auto& g : d->groups)
                for (auto& t : g->tags)
                    if (static_cast<CDbTag*>(t.get())->update_count > 0) return true;
        return false;
    }));
    QTreeWidgetItem* device = tree.topLevelItem(0)->child(0);
    ASSERT_NE(device, nullptr);
    device->setExpanded(true);
    if (device->childCount() > 0) tree.setCurrentItem(device->child(0));
    ExpectNotBlank(Capture(frame_, "main_window"), "main window");

    // The Modbus monitor while a master polls.
    frame_->OnCommand(kCmdModbus);
    QWidget* monitor = nullptr;
    ASSERT_TRUE(Spin([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QString::fromUtf8("Modbus服务")) monitor = w;
        return monitor != nullptr;
    }));
    modbus_t* master = modbus_new_tcp("127.0.0.1", modbus_port_);
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(modbus_connect(master), 0);
    uint16_t regs[4];
    for (int i = 0; i < 20; ++i) {
        modbus_read_registers(master, 0, 4, regs);
        Settle(20);
    }
    modbus_close(master);
    modbus_free(master);
    Settle(600);  // the header refreshes every 500 ms
    ExpectNotBlank(Capture(monitor, "modbus_monitor"), "Modbus monitor");
    monitor->hide();

    CAboutDlg about(frame_);
    about.show();
    ASSERT_TRUE(Spin([&] { return about.isVisible(); }));
    ExpectNotBlank(Capture(&about, "about_dialog"), "about box");
    about.hide();

    // A configuration dialog: the device's, in the edit state.
    frame_->StateSwitch()->setCurrentIndex(0);
    emit frame_->StateSwitch()->activated(0);
    tree.setCurrentItem(tree.topLevelItem(0)->child(0));
    bool captured = false;
    testing::WhenModal([&](QWidget* dlg) {
        ExpectNotBlank(Capture(dlg, "device_dialog"), "device dialog");
        captured = true;
        qobject_cast<QDialog*>(dlg)->reject();
    });
    frame_->OnCommand(kCmdProperties);
    EXPECT_TRUE(captured);

    // The edit view of the demo's first group with two tags on one register: their address
    // cells are marked and counted in the paging bar.
    QTreeWidgetItem* edit_device = tree.topLevelItem(0)->child(0);
    edit_device->setExpanded(true);
    ASSERT_GT(edit_device->childCount(), 0);
    CRSDevice& demo = *app_->EditModel().devices.at(0);
    IBaseGroup& first = *demo.groups.at(0);
    ASSERT_GE(first.tags.size(), 2u);
    first.tags[1]->modbus = first.tags[0]->modbus;
    tree.setCurrentItem(edit_device->child(0));
    CViewRSGroup* view = nullptr;
    ASSERT_TRUE(Spin([&] {
        view = frame_->ViewArea()->findChild<CViewRSGroup*>();
        return view != nullptr && view->BottomBar()->Overlaps()->isVisible();
    }));
    view->Grid()->scrollTo(view->Model()->index(1, kEditAddress));
    ExpectNotBlank(Capture(frame_, "edit_view"), "edit view");

    // The tag selection window opens on the main window's screen, whatever its size.
    QWidget& select = frame_->TagSelectWindow(demo);
    select.resize(4000, 3000);
    select.show();
    ASSERT_TRUE(Spin([&] { return select.isVisible(); }));
    Settle(300);
    EXPECT_TRUE(frame_->screen()->availableGeometry().contains(select.frameGeometry()));
    ExpectNotBlank(Capture(&select, "tag_select"), "tag selection window");
    select.hide();

    frame_->Action(kCmdTrayExit)->trigger();
    EXPECT_TRUE(app_->ShutDown());
    EXPECT_FALSE(frame_->isVisible());
}

}  // namespace
}  // namespace kestrel
