// The main window on a real project in a temporary home: the tree's lazy load, the save question,
// the close question, the state switch and the tray's exit.
#include "kestrel/ui/main_frame.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <filesystem>
#include <fstream>
#include <functional>

#include "kestrel/app/runtime_control.h"
#include "kestrel/core/log.h"
#include "kestrel/project/column_widths.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/recent_settings.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/testing/project_builder.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/testing/window/window_fixture.h"
#include "kestrel/ui/browse/tag_select_wnd.h"
#include "kestrel/ui/caption_bar.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/navi_tree.h"
#include "kestrel/ui/qt_main_loop.h"
#include "kestrel/ui/question.h"
#include "kestrel/ui/tests/qt_test_env.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/grid_model.h"
#include "kestrel/ui/views/view_db_group.h"
#include "kestrel/ui/views/view_rs_group.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

using testing::AnswerNextBox;

// Device "A" with the groups G1 and G2, one tag each; both channels switched off.
class MainFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ProjectBuilder project(home_);
        project.modbus().bind_address = "127.0.0.1";
        project.modbus().port = 0;
        project.http().pflg = 1;
        project.http().port = 0;
        CRSDevice& a = project.AddDevice("A");
        a.flag = 0;
        for (const char* g : {"G1", "G2"})
            project.AddTag(project.AddGroup(a, g), std::string("T") + g);
        ASSERT_EQ(project.Write(), 0);
        gateway_ = std::make_unique<testing::WindowFixture>(home_);
        ASSERT_TRUE(gateway_->Start());
        app_ = &gateway_->app();
        frame_ = &gateway_->frame();
    }
    CMainPanelNaviTreeCtrl& Tree() { return *frame_->Tree(); }
    QTreeWidgetItem* Root() { return Tree().topLevelItem(0); }
    QTreeWidgetItem* DeviceItem() { return Root()->child(0); }
    CRSDevice& EditDevice() { return *app_->EditModel().devices.at(0); }
    CRSGroup& Group(size_t i) { return static_cast<CRSGroup&>(*EditDevice().groups.at(i)); }
    // A click as the mouse gives it: press and release on the item.
    void Click(QTreeWidgetItem* item) {
        const QPoint at = Tree().visualItemRect(item).center();
        const QPoint global = Tree().viewport()->mapToGlobal(at);
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, QPointF(at), QPointF(global), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(Tree().viewport(), &event);
        }
        QCoreApplication::processEvents();
    }
    void SwitchTo(int index) {
        frame_->StateSwitch()->setCurrentIndex(index);
        emit frame_->StateSwitch()->activated(index);
    }
    void EnterEditAndOpenGroup(int group) {
        SwitchTo(0);
        DeviceItem()->setExpanded(true);
        Tree().setCurrentItem(DeviceItem()->child(group));
    }

    testing::TempHome temp_{"ui"};
    const fs::path home_ = temp_.path();
    std::unique_ptr<testing::WindowFixture> gateway_;
    CKestrelApp* app_ = nullptr;
    CMainFrame* frame_ = nullptr;
};

TEST_F(MainFrameTest, TreeShowsTheStateRootAndLoadsADeviceWhenFirstExpanded) {
    ASSERT_EQ(Tree().topLevelItemCount(), 1);
    EXPECT_EQ(CMainPanelNaviTreeCtrl::KindOf(Root()), kNaviRunRoot);
    EXPECT_EQ(Root()->text(0), QString::fromUtf8("运行系统"));
    EXPECT_EQ(DeviceItem()->childCount(), 2);  // the run model is loaded whole

    SwitchTo(0);
    EXPECT_TRUE(app_->EditState());
    EXPECT_EQ(Root()->text(0), QString::fromUtf8("配置系统"));
    ASSERT_EQ(DeviceItem()->childCount(), 1);
    EXPECT_EQ(DeviceItem()->child(0)->text(0), "nothing");
    EXPECT_FALSE(EditDevice().loaded);

    DeviceItem()->setExpanded(true);
    EXPECT_TRUE(EditDevice().loaded);
    ASSERT_EQ(DeviceItem()->childCount(), 2);
    EXPECT_EQ(DeviceItem()->child(0)->text(0), "G1");
    EXPECT_EQ(CMainPanelNaviTreeCtrl::KindOf(DeviceItem()->child(1)), kNaviEditGroup);
    Tree().setCurrentItem(DeviceItem()->child(1));
    EXPECT_TRUE(frame_->Caption()->isVisible());
    EXPECT_EQ(frame_->Caption()->Title(), QString::fromUtf8("点表"));
}

TEST_F(MainFrameTest, AGroupItemOpensItsPointTableAndLeavingItKeepsTheWidths) {
    auto views = [this] { return frame_->ViewArea()->findChildren<CViewGridBase*>(); };
    Tree().setCurrentItem(DeviceItem()->child(0));  // a run group
    ASSERT_EQ(views().size(), 1);
    ASSERT_NE(qobject_cast<CViewDbGroup*>(views()[0]), nullptr);
    EXPECT_EQ(views()[0]->Pages().PageSize(), app_->Recent().tx_maxtags);

    EnterEditAndOpenGroup(0);
    ASSERT_EQ(views().size(), 1);
    auto* view = qobject_cast<CViewRSGroup*>(views()[0]);
    ASSERT_NE(view, nullptr);
    CGridTableModel& model = *view->Model();
    EXPECT_EQ(model.data(model.index(0, kEditName), Qt::DisplayRole).toString(), "TG1");
    EXPECT_TRUE(model.setData(model.index(0, kEditItemId), "Plant.Flow", Qt::EditRole));
    EXPECT_TRUE(Tree().ViewHasUnsavedChanges());
    view->Grid()->setColumnWidth(kEditItemId, 321);

    AnswerNextBox(QMessageBox::Yes);
    Tree().setCurrentItem(DeviceItem()->child(1));
    ASSERT_EQ(views().size(), 1);
    EXPECT_EQ(qobject_cast<CViewRSGroup*>(views()[0])->Group().name, "G2");
    EXPECT_FALSE(EditDevice().dirty);
    EXPECT_EQ(app_->ColumnWidths().Edit(EditDevice().name).widths[kEditItemId], 321);
}

TEST_F(MainFrameTest, LeavingAChangedViewAsksAndCancelYesNoDoWhatTheySay) {
    EnterEditAndOpenGroup(0);
    const fs::path table = home_ / "xoproject" / "A" / "db.oix";
    const auto written = fs::last_write_time(table);

    // Cancel: the group stays selected, nothing is written.
    EditDevice().groups[0]->tags[0]->description = "changed";
    Group(0).MarkChanged();
    QString question;
    AnswerNextBox(QMessageBox::Cancel, &question);
    Tree().setCurrentItem(DeviceItem()->child(1));
    EXPECT_EQ(question, QString::fromUtf8("数据发生改变,是否保存?"));
    EXPECT_EQ(Tree().currentItem(), DeviceItem()->child(0));
    EXPECT_TRUE(EditDevice().dirty);
    EXPECT_EQ(fs::last_write_time(table), written);

    // No: the change is dropped (read again from the file) and the new item is selected.
    AnswerNextBox(QMessageBox::No);
    Tree().setCurrentItem(DeviceItem()->child(1));
    QCoreApplication::processEvents();
    EXPECT_FALSE(Group(0).changed);
    EXPECT_EQ(EditDevice().groups[0]->tags[0]->description, "");
    ASSERT_NE(Tree().currentItem(), nullptr);
    EXPECT_EQ(Tree().currentItem()->text(0), "G2");

    // Yes: written, then the new item is selected.
    EditDevice().groups[1]->tags[0]->description = "kept";
    Group(1).MarkChanged();
    AnswerNextBox(QMessageBox::Yes);
    Tree().setCurrentItem(DeviceItem()->child(0));
    EXPECT_FALSE(EditDevice().dirty);
    EXPECT_EQ(Tree().currentItem()->text(0), "G1");
    CRSDevice reread;
    reread.directory = EditDevice().directory;
    ASSERT_EQ(LoadPointTable(reread), 0);
    EXPECT_EQ(reread.groups[1]->tags[0]->description, "kept");
}

// The question is asked for the group left, when it changed; "No" drops only that group's
// changes; Cancel by a click leaves the old item selected with its view.
TEST_F(MainFrameTest, TheSaveQuestionIsPerChangedGroupAndCancelKeepsTheOldSelection) {
    auto views = [this] { return frame_->ViewArea()->findChildren<CViewGridBase*>(); };
    EnterEditAndOpenGroup(0);
    EditDevice().groups[0]->tags[0]->description = "first";
    Group(0).MarkChanged();
    AnswerNextBox(QMessageBox::Cancel);
    Click(DeviceItem()->child(1));
    EXPECT_EQ(Tree().currentItem(), DeviceItem()->child(0));
    EXPECT_TRUE(DeviceItem()->child(0)->isSelected());
    EXPECT_FALSE(DeviceItem()->child(1)->isSelected());
    ASSERT_EQ(views().size(), 1);
    EXPECT_EQ(qobject_cast<CViewRSGroup*>(views()[0])->Group().name, "G1");

    // G2 changed too: "No" on leaving G1 keeps G2's change.
    EditDevice().groups[1]->tags[0]->description = "second";
    Group(1).MarkChanged();
    AnswerNextBox(QMessageBox::No);
    Click(DeviceItem()->child(1));
    EXPECT_EQ(EditDevice().groups[0]->tags[0]->description, "");
    EXPECT_EQ(EditDevice().groups[1]->tags[0]->description, "second");
    EXPECT_TRUE(Group(1).changed);
    ASSERT_NE(Tree().currentItem(), nullptr);
    EXPECT_EQ(Tree().currentItem()->text(0), "G2");

    // A change of the device alone (its dialog) asks nothing when a group is left.
    AnswerNextBox(QMessageBox::Yes);  // G2 is written
    Click(DeviceItem()->child(0));
    EXPECT_FALSE(Group(1).changed);
    EditDevice().SetDirty(true);
    QString asked;
    AnswerNextBox(QMessageBox::No, &asked);
    Click(DeviceItem()->child(1));
    EXPECT_EQ(Tree().currentItem()->text(0), "G2");
    // No question came: the answer armed above is still waiting; a box of the test's own takes it.
    if (asked.isEmpty()) AskYesNo(frame_, QStringLiteral("probe"));
    EXPECT_EQ(asked, "probe");
}

TEST_F(MainFrameTest, SwitchingToRunAsksOnceAndNoKeepsTheQuestionForNextTime) {
    SwitchTo(0);
    SwitchTo(1);  // nothing changed: no question (an unexpected box would block the test)
    EXPECT_FALSE(app_->EditState());

    SwitchTo(0);
    EditDevice().description = "new";
    app_->EditModel().MarkModified();
    int asked = 0;
    testing::WhenModal([&](QWidget* w) {
        ++asked;
        qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
    });
    SwitchTo(1);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(app_->EditState());
    EXPECT_EQ(frame_->StateSwitch()->currentIndex(), 1);
    EXPECT_TRUE(app_->EditModel().needs_apply);

    SwitchTo(0);
    QString question;
    AnswerNextBox(QMessageBox::Yes, &question);
    SwitchTo(1);
    EXPECT_EQ(question, QString::fromUtf8("是否将未保存的配置立刻保存并应用?"));
    EXPECT_FALSE(app_->EditModel().needs_apply);
}

// "No" keeps the gateway running. With a tray the window hides and its companion windows go
// with it until the tray's "Show"; without one a hidden window could never come back, so it is
// minimised and the question says so; restoring it brings the companions back.
TEST_F(MainFrameTest, CloseNoSendsTheWindowAndItsCompanionsAwayYesShutsDown) {
    std::function<bool()>& tray = CMainFrame::TrayAvailable();
    struct Restore {
        std::function<bool()>& check;
        std::function<bool()> saved = check;
        ~Restore() { check = saved; }
    } restore{tray};
    QWidget& companion = frame_->TagSelectWindow(EditDevice());
    companion.show();

    tray = [] { return true; };
    QString question;
    AnswerNextBox(QMessageBox::No, &question);
    frame_->close();
    EXPECT_TRUE(question.startsWith(QString::fromUtf8("点击YES 退出运行!")));
    EXPECT_TRUE(question.contains(QString::fromUtf8("托盘图标")));
    EXPECT_FALSE(frame_->isVisible());
    EXPECT_FALSE(companion.isVisible());
    EXPECT_FALSE(app_->ShutDown());
    frame_->OnCommand(kCmdTrayShow);
    EXPECT_TRUE(frame_->isVisible());
    EXPECT_TRUE(companion.isVisible());

    tray = [] { return false; };
    AnswerNextBox(QMessageBox::No, &question);
    frame_->close();
    EXPECT_FALSE(question.contains(QString::fromUtf8("托盘图标"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QString::fromUtf8("最小化"))) << question.toStdString();
    EXPECT_TRUE(frame_->isVisible());
    EXPECT_TRUE(frame_->isMinimized());
    EXPECT_FALSE(companion.isVisible());
    frame_->showNormal();
    EXPECT_TRUE(companion.isVisible());

    AnswerNextBox(QMessageBox::Yes);
    frame_->close();
    EXPECT_TRUE(app_->ShutDown());
    EXPECT_FALSE(frame_->isVisible());
}

// A companion window first shows on the main window's screen, shrunk to fit it as far as its
// minimum size allows; where the user puts it afterwards is kept.
TEST_F(MainFrameTest, CompanionWindowsOpenOnTheMainWindowsScreen) {
    const QRect area = frame_->screen()->availableGeometry();
    auto* plain = new QWidget(frame_, Qt::Window);
    plain->resize(area.width() + 300, area.height() + 200);
    plain->show();
    EXPECT_TRUE(area.contains(plain->frameGeometry()));
    QWidget& wnd = frame_->TagSelectWindow(EditDevice());
    wnd.resize(area.width() + 300, area.height() + 200);
    wnd.show();
    EXPECT_TRUE(area.contains(wnd.frameGeometry().topLeft()));
    EXPECT_LE(wnd.width(), std::max(area.width(), wnd.minimumSizeHint().width()));
    wnd.hide();
    wnd.move(area.topLeft() + QPoint(3, 4));
    wnd.show();
    EXPECT_EQ(wnd.pos(), area.topLeft() + QPoint(3, 4));
}

TEST_F(MainFrameTest, TrayExitShutsDownWithoutTheCloseQuestion) {
    ASSERT_NE(frame_->Action(kCmdTrayExit), nullptr);
    frame_->Action(kCmdTrayExit)->trigger();  // a question here would block the test
    EXPECT_TRUE(app_->ShutDown());
    EXPECT_FALSE(frame_->isVisible());
    EXPECT_FALSE(frame_->Tray()->isVisible());
}

}  // namespace
}  // namespace kestrel
