// The tag selection window over the simulation server: opening browses the root (or takes the
// tree from tree.dat), a branch shows its leaves in pages, the page size is checked, and picked
// leaves become tags of the group.
#include "kestrel/ui/browse/tag_select_wnd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "common/guid.h"
#include "kestrel/app/browse_connections.h"
#include "kestrel/opc/browse/tree_file.h"
#include "kestrel/opc/com_object.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/tests/qt_test_env.h"
#include "kestrel/ui/wait_window.h"
#include "opcsim/sim_server.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

constexpr const char* kPlant = R"(<opcsim>
  <branch name="Plant">
    <item name="Counter" type="I4"/>
    <item name="Setpoint" type="R8" access="rw"><path>Line1</path></item>
    <item name="Flow Rate" type="R4"/>
  </branch>
</opcsim>)";

class TagSelectWndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        opcsim::SimConfig config;
        std::string error;
        ASSERT_TRUE(opcsim::ParseSimConfig(kPlant, &config, &error)) << error;
        sim_ = std::make_unique<opcsim::SimServer>(std::move(config));
        dir_ = fs::temp_directory_path() / ("kestrel_tagselect_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        device_.manager = &manager_;
        device_.name = "A";
        device_.directory = dir_.string();
        device_.da_progid = "Kestrel.Sim.1";
        device_.da_clsid = GuidToString(opcsim::kSimDaClsid);
        group_ = static_cast<CRSGroup*>(device_.AddGroup(std::make_unique<CRSGroup>()));
        wnd_ = std::make_unique<CRSTagSelectWnd>(device_, connections_, &wait_);
    }
    void TearDown() override {
        wnd_.reset();
        sim_.reset();
        fs::remove_all(dir_);
    }

    std::unique_ptr<opcsim::SimServer> sim_;
    fs::path dir_;
    CRSManager manager_{"/nonexistent"};
    CRSDevice device_;
    CRSGroup* group_ = nullptr;
    CWaitWnd wait_;
    CBrowseConnections connections_;
    std::unique_ptr<CRSTagSelectWnd> wnd_;
};

TEST_F(TagSelectWndTest, BrowsesPagesAndAddsCheckedLeavesAsTags) {
    wnd_->OpenFor(*group_);
    ASSERT_TRUE(wnd_->Linker() && wnd_->Linker()->connected());
    QTreeWidgetItem* top = wnd_->Tree()->topLevelItem(0);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(0), "Kestrel.Sim.1");
    ASSERT_EQ(top->childCount(), 1);
    EXPECT_EQ(top->child(0)->text(0), "Plant");
    EXPECT_EQ(top->child(0)->childCount(), 1);  // the placeholder until expanded

    CFXBranch& plant = *wnd_->Root().branches[0];
    wnd_->SelectBranch(plant);
    ASSERT_EQ(wnd_->List()->rowCount(), 3);
    EXPECT_EQ(wnd_->List()->item(2, 0)->text(), "Flow Rate");
    EXPECT_EQ(wnd_->PageLabel()->text(), "1 / 1");
    EXPECT_FALSE(wnd_->StatusLine()->text().isEmpty());

    QString notice;
    testing::AnswerNextBox(QMessageBox::Ok, &notice);
    EXPECT_FALSE(wnd_->ApplyPageSize(2001));
    EXPECT_EQ(notice, "每页点数有效范围: 20 - 2000");
    EXPECT_TRUE(wnd_->ApplyPageSize(20));

    wnd_->List()->item(1, 0)->setCheckState(Qt::Checked);
    wnd_->List()->item(2, 0)->setCheckState(Qt::Checked);
    wnd_->AddChecked();
    ASSERT_EQ(group_->tags.size(), 2u);
    EXPECT_EQ(group_->tags[0]->name, "Plant_Setpoint");
    EXPECT_EQ(group_->tags[0]->flags & kTagValidated, kTagValidated);
    EXPECT_EQ(group_->tags[0]->access_path, "Line1");
    EXPECT_EQ(group_->tags[1]->name, "Plant_Flow_Rate");
    EXPECT_FALSE(wnd_->isVisible());

    // The resolved tree went to tree.dat; the next opening takes it from there.
    CFXBranch cached;
    ASSERT_EQ(LoadTreeFile(device_.directory, cached), 0);
    EXPECT_EQ(cached.branches[0]->leaves[1]->item_id, "Plant.Setpoint");
    sim_->control().FailCall("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs", E_FAIL);
    wnd_->OpenFor(*group_);
    EXPECT_EQ(wnd_->Root().branches.size(), 1u);
    EXPECT_EQ(wnd_->Root().branches[0]->leaves[1]->validated, 1);
}

// With the box checked, added tags take the next free addresses of the area the group's tags use
// (here input registers, with 0 taken by a tag of another group); unchecked they keep a new
// tag's mapping.
TEST_F(TagSelectWndTest, AddedTagsCanTakeTheNextFreeAddresses) {
    auto* other = static_cast<CRSGroup*>(device_.AddGroup(std::make_unique<CRSGroup>()));
    other->AddTag(std::make_unique<CRSTag>())->modbus = {4, 0, 1, 0, 1, 0};
    IBaseTag* old = group_->AddTag(std::make_unique<CRSTag>());
    old->name = "Old";
    old->modbus = {4, 2, 1, 0, 1, 0};
    group_->RebuildNameIndex();
    wnd_->OpenFor(*group_);
    CFXBranch& plant = *wnd_->Root().branches[0];
    wnd_->SelectBranch(plant);
    ASSERT_EQ(wnd_->List()->rowCount(), 3);
    EXPECT_FALSE(wnd_->FreeAddresses()->isChecked());
    wnd_->FreeAddresses()->setChecked(true);
    for (int row = 0; row < 3; ++row) wnd_->List()->item(row, 0)->setCheckState(Qt::Checked);
    wnd_->AddChecked();
    ASSERT_EQ(group_->tags.size(), 4u);
    std::vector<std::pair<int, int>> places;
    for (size_t i = 1; i < 4; ++i) {
        places.emplace_back(group_->tags[i]->modbus.function, group_->tags[i]->modbus.address);
    }
    EXPECT_EQ(places, (std::vector<std::pair<int, int>>{{4, 1}, {4, 3}, {4, 4}}));

    group_->tags.resize(1);
    group_->RebuildNameIndex();
    wnd_->FreeAddresses()->setChecked(false);
    wnd_->OpenFor(*group_);
    wnd_->SelectBranch(*wnd_->Root().branches[0]);
    wnd_->List()->item(0, 0)->setCheckState(Qt::Checked);
    wnd_->AddChecked();
    ASSERT_EQ(group_->tags.size(), 2u);
    EXPECT_EQ(group_->tags[1]->modbus.function, 3);
    EXPECT_EQ(group_->tags[1]->modbus.address, 0);
}

// A device that names only its ProgID (the demo's) browses; when the server cannot be had, the
// reason is shown, and adding asks with the reason.
TEST_F(TagSelectWndTest, ProgIdAloneBrowsesAndAFailedConnectionSaysWhy) {
    device_.da_clsid.clear();
    wnd_->OpenFor(*group_);
    ASSERT_TRUE(wnd_->Linker() && wnd_->Linker()->connected());
    EXPECT_EQ(wnd_->Root().branches.size(), 1u);

    device_.da_progid = "No.Such.1";
    wnd_->ForgetConnection();
    const QString reason = "Failed. da classid error. remote node need clsid.";
    QString notice;
    testing::AnswerNextBox(QMessageBox::Ok, &notice);
    wnd_->OpenFor(*group_);
    ASSERT_TRUE(wnd_->Linker());
    EXPECT_FALSE(wnd_->Linker()->connected());
    EXPECT_EQ(notice, "连接OPC服务器失败:\n" + reason);

    QString question;
    testing::AnswerNextBox(QMessageBox::No, &question);
    wnd_->AddAll();
    EXPECT_TRUE(question.startsWith("OPCServer连接异常,是否继续?")) << question.toStdString();
    EXPECT_TRUE(question.endsWith(reason)) << question.toStdString();
    EXPECT_TRUE(group_->tags.empty());
}

// "刷新" of a view validates through this window. A server that does not answer leaves the
// windows live: "终止" ends the wait and the tag stays as it was; once the server answers, the
// next validation goes through.
TEST_F(TagSelectWndTest, ValidationOfAServerThatDoesNotAnswerCanBeStopped) {
    auto* tag = static_cast<CRSTag*>(group_->AddTag(std::make_unique<CRSTag>()));
    tag->name = "Counter";
    tag->item_id = "Plant.Counter";
    tag->flags &= ~kTagValidated;
    sim_->control().HangCall("IOPCItemMgt::ValidateItems");
    QTimer press;  // "终止", until the wait has seen it
    QObject::connect(&press, &QTimer::timeout, &wait_, [this] { wait_.StopButton()->click(); });
    press.start(100);
    EXPECT_EQ(wnd_->ValidateTags(*group_, {tag}), 0u);
    press.stop();
    EXPECT_EQ(tag->flags & kTagValidated, 0);
    EXPECT_TRUE(wnd_->isEnabled());

    sim_->control().ReleaseHang("IOPCItemMgt::ValidateItems");
    EXPECT_EQ(wnd_->ValidateTags(*group_, {tag}), 1u);
    EXPECT_EQ(tag->flags & kTagValidated, kTagValidated);
}

// The group is held by identity: a discarded point table gives the device new group objects
// (the window follows its group by name), a deleted group takes nothing and closes the window.
TEST_F(TagSelectWndTest, PickedLeavesFollowTheGroupByIdentityAndAGoneGroupTakesNothing) {
    group_->name = "G1";
    wnd_->OpenFor(*group_);
    CFXBranch& plant = *wnd_->Root().branches[0];
    wnd_->SelectBranch(plant);
    ASSERT_EQ(wnd_->List()->rowCount(), 3);

    device_.groups.clear();  // as Discard does before reading the table again
    auto* reread = static_cast<CRSGroup*>(device_.AddGroup(std::make_unique<CRSGroup>()));
    reread->name = "g1";
    wnd_->List()->item(0, 0)->setCheckState(Qt::Checked);
    wnd_->AddChecked();
    ASSERT_EQ(reread->tags.size(), 1u);
    EXPECT_EQ(reread->tags[0]->name, "Plant_Counter");

    wnd_->OpenFor(*reread);
    wnd_->SelectBranch(*wnd_->Root().branches[0]);
    device_.groups.clear();  // the group is deleted in the tree
    auto* other = static_cast<CRSGroup*>(device_.AddGroup(std::make_unique<CRSGroup>()));
    other->name = "G2";
    wnd_->List()->item(1, 0)->setCheckState(Qt::Checked);
    wnd_->AddChecked();
    EXPECT_TRUE(other->tags.empty());
    EXPECT_FALSE(wnd_->isVisible());
    EXPECT_EQ(wnd_->Group(), nullptr);
}

// Deleting the device (or exiting) runs inside the nested event loop of a browse job: the window
// whose command waits there goes only once that command has unwound.
TEST_F(TagSelectWndTest, ClosingWhileAJobWaitsDeletesTheWindowAfterTheCommand) {
    wnd_->OpenFor(*group_);
    const std::string browse = "IOPCBrowseServerAddressSpace::BrowseOPCItemIDs";
    sim_->control().HangCall(browse);
    QPointer<CRSTagSelectWnd> window = wnd_.release();
    bool busy_when_closed = false;
    QTimer::singleShot(0, [&] {
        busy_when_closed = window->Busy();
        window->CloseWhenIdle();
        sim_->control().ReleaseHang(browse);
    });
    window->RefreshBranch();
    EXPECT_TRUE(busy_when_closed);
    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(window->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
}

}  // namespace
}  // namespace kestrel
