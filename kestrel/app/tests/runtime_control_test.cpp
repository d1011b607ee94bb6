// Runtime control on real project files in a temporary directory, with links that only count
// their starts and stops (no OPC server needed) and a user whose answers the test sets.
#include "kestrel/app/runtime_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "kestrel/channels/channel_set.h"
#include "kestrel/channels/modbus/mb_channel.h"
#include "kestrel/channels/traffic_record.h"
#include "kestrel/core/log.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/testing/free_port.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

// Reads in binary so the CRLF line ends compare byte for byte; a file that cannot be opened gives
// an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parent directories are created first so device files such as A/_inf.xml can be written into
// fresh directories; trunc replaces the old bytes, which lets tests damage a file and then restore
// it exactly.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file of the project, by path, so "nothing was written" can be checked.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    // Keyed by full path in a sorted map, so two snapshots compare equal only when the same files
    // exist with identical bytes.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path());
    return files;
}

// A device link with no I/O: SignalStop does nothing and only WaitStopped counts, so the fixture's
// stops_ equals the number of links shut down, e.g. 2 when an apply replaces both A and B.
class CountingLink : public IDeviceLink {
  public:
    // Every link the factory makes adds to the same fixture counter through this reference.
    explicit CountingLink(int& stops) : stops_(stops) {}
    void SignalStop() override {}
    // Reports the link as stopped at once and ignores the timeout, so stop paths never wait.
    bool WaitStopped(int) override {
        ++stops_;
        return true;
    }
    IWriteQueue* write_queue() override { return nullptr; }

  private:
    int& stops_;
};

// Answers come from the public fields below, which a test sets before the call; prompts and
// notices are kept in order so their count and wording can be checked.
class ScriptedUser : public IRuntimeUser {
  public:
    // Gives the same answer to every prompt until the test changes it; after two switches with
    // pending changes, questions holds two entries.
    bool AskYesNo(const std::string& question) override {
        questions.push_back(question);
        return answer;
    }
    // Stored as "source: text", the form the expected notice strings are written in.
    void Notify(const std::string& source, const std::string& text) override {
        notices.push_back(source + ": " + text);
    }
    // With dialog_ok false the settings are left untouched and the dialog counts as cancelled; OK
    // changes only the port.
    bool EditChannelSettings(ChannelSettings& settings) override {
        if (!dialog_ok) return false;
        settings.port = dialog_port;
        return true;
    }
    void Refresh() override { ++refreshes; }

    bool answer = false;
    bool dialog_ok = false;
    int32_t dialog_port = 0;
    std::vector<std::string> questions;
    std::vector<std::string> notices;
    int refreshes = 0;
};

using testing::FreePort;

// Devices A (one tag, mapped to holding register 10) and B; the Modbus channel is disabled and
// listens on a free port once enabled.
class RuntimeControl : public ::testing::Test {
  protected:
    // The directory name combines the process id and the test name so concurrent runs and tests
    // never share files; remove_all clears anything a crashed run left behind.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kestrel_rt_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        project_ = root_ / "xoproject";
        ::setenv("KESTREL_SECRET_KEY", (root_ / "secret.key").c_str(), 1);
        // Installed before anything reads uptime, so retirement times follow clock_.Advance;
        // TearDown sets the source back to null.
        CSysClock::SetSource(&clock_);
        // Taken now but written with cflg="0", so nothing listens on it until a test enables the
        // channel.
        port_ = FreePort();
        // The list starts at dbver 3; the Save test expects a saved list to carry dbver 4.
        WriteFile(project_ / "ks_opc.xml",
                  "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"3\">\r\n<rx>\r\n"
                  "<device guid=\"G-A\" path=\"A\"/>\r\n<device guid=\"G-B\" path=\"B\"/>\r\n"
                  "</rx>\r\n<tx>\r\n<ch drv=\"1\" name=\"md\" desc=\"\" cflg=\"0\" pflg=\"0\" "
                  "port=\"" +
                      std::to_string(port_) +
                      "\" bind=\"127.0.0.1\"/>\r\n<ch drv=\"2\" name=\"http\" desc=\"\" "
                      "cflg=\"0\" pflg=\"1\" addr=\"\" port=\"0\" url=\"\"/>\r\n</tx>\r\n"
                      "</root>\r\n");
        // Only device A gets a point table below; B has just its directory and _inf.xml.
        for (const char* name : {"A", "B"}) {
            WriteFile(project_ / name / "_inf.xml",
                      std::string("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n"
                                  "<param name=\"") +
                          name + "\" flag=\"1\"/>\r\n</root>\r\n");
        }
        // A's point table is built in memory (group G, tag T at holding register 10) and written
        // through SavePointTable, which must return 0, before any model loads the files.
        CRSDevice a;
        a.name = "A";
        a.directory = (project_ / "A").string();
        IBaseGroup* group = a.AddGroup(a.NewGroup());
        group->name = "G";
        // AddTag takes ownership and hands back the stored tag through a base pointer, hence the
        // cast.
        CRSTag* tag = static_cast<CRSTag*>(group->AddTag(std::make_unique<CRSTag>()));
        tag->name = "T";
        tag->modbus.address = 10;
        a.dirty = true;
        ASSERT_EQ(SavePointTable(a), 0);
        // Drops setup's log records so Logged in a test sees only what the test body caused.
        GeneralLogQueue().TakeAll();
        StartLikeTheGateway();
    }
    // Runtime control goes first because it refers to the models and channels; channels stop
    // before db_ because the context they were started with points at db_.
    void TearDown() override {
        runtime_.reset();
        channels_.StopAll();
        channels_.FreeRetired();
        db_.SignalStop();
        db_.WaitStopped();
        CSysClock::SetSource(nullptr);
        // Shutdown records are dropped so they cannot reach the next test's Logged checks.
        GeneralLogQueue().TakeAll();
        fs::remove_all(root_);
    }

    // What the application's start-up does with the models before runtime control takes over.
    void StartLikeTheGateway() {
        edit_.model.project_dir = project_.string();
        db_.project_dir = project_.string();
        // Every device link becomes a CountingLink, so no OPC server is needed and stops_ counts
        // each shutdown.
        db_.SetLinkFactory([this](CDbDevice&) -> std::unique_ptr<IDeviceLink> {
            return std::make_unique<CountingLink>(stops_);
        });
        // The edit model loads first; the run model load also returns the channel settings that
        // channels_ is built from.
        ASSERT_EQ(LoadEditModel(edit_), 0);
        std::vector<ChannelSettings> channels;
        ASSERT_EQ(LoadRunModelFull(db_, channels), 0);
        channels_.Load(channels);
        // The index is built after loading and before the links and channels start.
        db_.BuildIndex();
        db_.StartLinks();
        ChannelContext context;
        context.db = &db_;
        context.loop = &loop_;
        channels_.StartAll(context);
        // Runtime control gets the same context the channels were started with, so channels it
        // starts later see the same db_ and loop_.
        runtime_ = std::make_unique<CRuntimeControl>(edit_, db_, channels_, context, user_);
    }

    // Full name: "db", device, group, tag; null when the run model has no such tag.
    CDbTag* RunTag() const { return db_.FindTag("db.A.G.T"); }

    // TakeAll empties the queue, so each call sees only records since the previous call, and the
    // same text cannot be found twice.
    bool Logged(const std::string& text) {
        for (const LogRecord& r : GeneralLogQueue().TakeAll())
            if (r.content.find(text) != std::string::npos) return true;
        return false;
    }

    fs::path root_, project_;
    int port_ = 0;
    CManualClock clock_;
    CPollLoop loop_;
    CEditProject edit_{""};
    CDb db_{""};
    ChannelSet channels_;
    int stops_ = 0;
    ScriptedUser user_;
    std::unique_ptr<CRuntimeControl> runtime_;
};

// A round trip through the edit state with no edits returns kApplyNothing, asks nothing, and keeps
// the same device objects, with no retirement and no link stopped.
TEST_F(RuntimeControl, EditAndBackWithoutChangesAsksNothingAndRebuildsNothing) {
    ASSERT_EQ(db_.devices.size(), 2u);
    // A raw pointer is kept only to compare addresses: the same address shows the device was not
    // rebuilt.
    const CDbDevice* a = db_.devices[0].get();
    runtime_->SwitchToEdit();
    EXPECT_TRUE(runtime_->EditState());
    EXPECT_EQ(runtime_->SwitchToRun(), kApplyNothing);
    EXPECT_FALSE(runtime_->EditState());
    EXPECT_TRUE(user_.questions.empty());
    EXPECT_EQ(db_.devices[0].get(), a);
    EXPECT_TRUE(a->running());
    EXPECT_TRUE(db_.retired.empty());
    EXPECT_EQ(stops_, 0);
}

// A removed device and a changed register: No keeps the files and the running model and asks
// again next time; Yes writes the files and applies them; the old devices are deleted 60 s later.
TEST_F(RuntimeControl, ChangesAreAppliedOnlyOnYesAndOldDevicesGoAfterSixtySeconds) {
    runtime_->SwitchToEdit();
    CRSDevice* a = edit_.model.FindDeviceByName("A");
    ASSERT_NE(a, nullptr);
    // Loads A's point table into the edit model so that groups[0] and tag T exist to change.
    LoadEditPointTable(edit_, *a);
    static_cast<CRSGroup&>(*a->groups[0]).FindTag("T")->modbus.address = 20;
    a->SetDirty(true);
    edit_.model.RemoveDevice(edit_.model.FindDeviceByName("B"));
    // Taken before answering No, to prove that No writes no file.
    const auto files = Snapshot(project_);
    CDbDevice* old_a = db_.FindDeviceByName("A");

    user_.answer = false;
    // No still leaves the edit state, but files, devices and register 10 stay as they were, and
    // needs_apply stays set; that is why the next switch asks again and questions reaches 2.
    EXPECT_EQ(runtime_->SwitchToRun(), kApplyNothing);
    EXPECT_FALSE(runtime_->EditState());
    EXPECT_EQ(Snapshot(project_), files);
    EXPECT_EQ(db_.FindDeviceByName("A"), old_a);
    EXPECT_NE(db_.FindDeviceByName("B"), nullptr);
    EXPECT_EQ(RunTag()->modbus.address, 10);
    EXPECT_TRUE(edit_.model.needs_apply);

    runtime_->SwitchToEdit();
    user_.answer = true;
    // applied_at is read after the advance, so the expiry checks below count from the moment of
    // the apply.
    clock_.Advance(5000);
    const uint64_t applied_at = CSysClock::UptimeSec();
    EXPECT_EQ(runtime_->SwitchToRun(), kApplyDone);
    ASSERT_EQ(user_.questions.size(), 2u);
    EXPECT_EQ(user_.questions[1], "是否将未保存的配置立刻保存并应用?");
    EXPECT_FALSE(runtime_->EditState());
    EXPECT_FALSE(edit_.model.needs_apply);
    EXPECT_FALSE(edit_.model.modified);
    EXPECT_NE(Snapshot(project_), files);
    // The new run model serves at once; both old devices wait in the retired list.
    EXPECT_EQ(db_.FindDeviceByName("B"), nullptr);
    ASSERT_NE(RunTag(), nullptr);
    EXPECT_EQ(RunTag()->modbus.address, 20);
    EXPECT_NE(db_.FindDeviceByName("A"), old_a);
    EXPECT_TRUE(db_.FindDeviceByName("A")->running());
    // Both old links (A and B) were stopped; the new A runs on a fresh link.
    EXPECT_EQ(stops_, 2);
    EXPECT_EQ(db_.retired.size(), 2u);
    // ExpireRetired returns how many retired devices it freed: none at 59 seconds after the apply,
    // both at exactly 60.
    EXPECT_EQ(runtime_->ExpireRetired(applied_at + 59), 0u);
    EXPECT_EQ(runtime_->ExpireRetired(applied_at + 60), 2u);
    EXPECT_TRUE(db_.retired.empty());
}

TEST_F(RuntimeControl, DamagedProjectFilesLeaveEverythingRunning) {
    const CDbDevice* a = db_.FindDeviceByName("A");
    const std::string good_list = ReadFile(project_ / "ks_opc.xml");
    std::string list = good_list;
    list.replace(list.find("<tx>"), 4, "<tx");
    WriteFile(project_ / "ks_opc.xml", list);
    // A refused apply touches nothing: same device A, still running, no link stopped, both
    // channels active and none retired.
    EXPECT_EQ(runtime_->ApplyFiles(), kApplyFilesUnusable);
    EXPECT_TRUE(Logged((project_ / "ks_opc.xml").string() + " 第 8 行"));
    EXPECT_EQ(db_.FindDeviceByName("A"), a);
    EXPECT_TRUE(a->running());
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(channels_.active().size(), 2u);
    EXPECT_TRUE(channels_.retired().empty());
    EXPECT_NE(RunTag(), nullptr);

    // A damaged point table is refused the same way; a repaired project is applied.
    WriteFile(project_ / "ks_opc.xml", good_list);
    const std::string table = ReadFile(project_ / "A/db.oix");
    // Cutting the last three bytes damages A's point table while the list is valid again.
    WriteFile(project_ / "A/db.oix", table.substr(0, table.size() - 3));
    EXPECT_EQ(runtime_->ApplyFiles(), kApplyFilesUnusable);
    EXPECT_TRUE(Logged((project_ / "A/db.oix").string()));
    EXPECT_EQ(db_.FindDeviceByName("A"), a);
    WriteFile(project_ / "A/db.oix", table);
    // With the table restored the apply succeeds, A is replaced, and both old links stop.
    EXPECT_EQ(runtime_->ApplyFiles(), kApplyDone);
    EXPECT_NE(db_.FindDeviceByName("A"), a);
    EXPECT_EQ(stops_, 2);
}

// Edits kept in the run state (No to applying them) are not thrown away by a SIGHUP.
TEST_F(RuntimeControl, FilesAreNotAppliedOverEditsKeptInTheRunState) {
    runtime_->SwitchToEdit();
    CRSDevice* a = edit_.model.FindDeviceByName("A");
    ASSERT_NE(a, nullptr);
    LoadEditPointTable(edit_, *a);
    CRSTag* tag = static_cast<CRSGroup&>(*a->groups[0]).FindTag("T");
    tag->modbus.address = 20;
    a->SetDirty(true);
    user_.answer = false;
    // No keeps the edits in the edit model only, with A still dirty.
    EXPECT_EQ(runtime_->SwitchToRun(), kApplyNothing);
    CDbDevice* run_a = db_.FindDeviceByName("A");

    // ApplyFiles refuses while unapplied edits exist, so the edit objects, register 20 and the
    // dirty flag survive, and the run model and its links are untouched.
    EXPECT_EQ(runtime_->ApplyFiles(), kApplyWhileEditing);
    EXPECT_TRUE(Logged("存在未保存的修改"));
    EXPECT_EQ(edit_.model.FindDeviceByName("A"), a);
    EXPECT_EQ(tag->modbus.address, 20);
    EXPECT_TRUE(a->dirty);
    EXPECT_EQ(db_.FindDeviceByName("A"), run_a);
    EXPECT_EQ(stops_, 0);

    // The project list saved but the point table not: still refused.
    runtime_->SwitchToEdit();
    // Save with no device writes only the list and clears modified; A's table is still dirty, so
    // the next ApplyFiles is still refused.
    ASSERT_EQ(runtime_->Save(nullptr), 0);
    EXPECT_FALSE(edit_.model.modified);
    runtime_->SwitchToRun();
    EXPECT_EQ(runtime_->ApplyFiles(), kApplyWhileEditing);
    EXPECT_EQ(tag->modbus.address, 20);

    // Saved and applied by the user, a SIGHUP applies the files again.
    runtime_->SwitchToEdit();
    user_.answer = true;
    // Yes saves A's table and applies it; a later ApplyFiles then reloads files that already hold
    // 20.
    EXPECT_EQ(runtime_->SwitchToRun(), kApplyDone);
    EXPECT_EQ(RunTag()->modbus.address, 20);
    EXPECT_EQ(runtime_->ApplyFiles(), kApplyDone);
    EXPECT_EQ(RunTag()->modbus.address, 20);
}

TEST_F(RuntimeControl, WritesThatFailKeepTheEditStateAndApplyNothing) {
    runtime_->SwitchToEdit();
    edit_.model.RemoveDevice(edit_.model.FindDeviceByName("B"));
    // The list cannot be replaced: a directory stands where the new file would be renamed to.
    fs::remove(project_ / "ks_opc.xml");
    // A directory now occupies the list's path, so the save cannot replace it; the switch returns
    // kApplySaveFailed, stays in the edit state, and leaves B running and needs_apply set.
    fs::create_directories(project_ / "ks_opc.xml" / "in_the_way");
    user_.answer = true;
    EXPECT_EQ(runtime_->SwitchToRun(), kApplySaveFailed);
    EXPECT_TRUE(runtime_->EditState());
    EXPECT_NE(db_.FindDeviceByName("B"), nullptr);
    EXPECT_TRUE(edit_.model.needs_apply);
    EXPECT_EQ(stops_, 0);
}

TEST_F(RuntimeControl, ChannelCommandsOpenTheDialogTheMonitorOrTheNotice) {
    // Run state, Modbus switched off: the notice is logged and shown.
    EXPECT_TRUE(runtime_->ChannelCommandAvailable(kChannelModbus));
    runtime_->ChannelCommand(kChannelModbus);
    EXPECT_TRUE(Logged("ModbusTCP服务未开启. 请进入编辑态开启ModbusTCP服务."));
    ASSERT_EQ(user_.notices.size(), 1u);
    EXPECT_EQ(user_.notices[0], "系统: ModbusTCP服务未开启. 请进入编辑态开启ModbusTCP服务.");
    runtime_->ChannelCommand(kChannelHttp);
    EXPECT_EQ(user_.notices.back(), "系统: HTTP服务未开启. 请进入编辑态开启HTTP服务.");

    // Edit state: a cancelled dialog changes nothing; OK writes the list with the new settings.
    runtime_->SwitchToEdit();
    const std::string list = ReadFile(project_ / "ks_opc.xml");
    // dialog_ok is still false, so this acts as a cancelled dialog and the list bytes stay
    // identical.
    runtime_->ChannelCommand(kChannelModbus);
    EXPECT_EQ(ReadFile(project_ / "ks_opc.xml"), list);
    user_.dialog_ok = true;
    user_.dialog_port = 1503;
    // OK with port 1503 writes the list at once: modified clears, but needs_apply stays set until
    // a switch to run applies it.
    runtime_->ChannelCommand(kChannelModbus);
    EXPECT_NE(ReadFile(project_ / "ks_opc.xml").find("port=\"1503\""), std::string::npos);
    EXPECT_FALSE(edit_.model.modified);
    EXPECT_TRUE(edit_.model.needs_apply);

    // Enabled and applied: the running channel's monitor opens instead of the notice.
    FindChannelByKind(edit_.channels, kChannelModbus)->cflg = kChannelEnabled;
    FindChannelByKind(edit_.channels, kChannelModbus)->port = port_;
    edit_.model.MarkModified();
    user_.answer = true;
    ASSERT_EQ(runtime_->SwitchToRun(), kApplyDone);
    const size_t notices = user_.notices.size();
    // With the channel running, the command adds no notice and shows the channel's monitor;
    // FindByKind returns a base type, hence the cast.
    runtime_->ChannelCommand(kChannelModbus);
    EXPECT_EQ(user_.notices.size(), notices);
    auto* modbus = static_cast<CMBChannel*>(channels_.FindByKind(kChannelModbus));
    ASSERT_NE(modbus->monitor(), nullptr);
    EXPECT_TRUE(modbus->monitor()->visible());
}

TEST_F(RuntimeControl, SaveWritesTheSelectedDirtyDeviceThenTheModifiedList) {
    CRSDevice* a = edit_.model.FindDeviceByName("A");
    // In the run state saving is unavailable and Save returns -1.
    EXPECT_FALSE(runtime_->SaveAvailable(true));  // run state
    EXPECT_EQ(runtime_->Save(a), -1);
    runtime_->SwitchToEdit();
    // In the edit state, SaveAvailable(false) turns true only once a device is dirty, while
    // SaveAvailable(true) is true already.
    EXPECT_FALSE(runtime_->SaveAvailable(false));
    EXPECT_TRUE(runtime_->SaveAvailable(true));
    LoadEditPointTable(edit_, *a);
    a->groups[0]->name = "Renamed";
    a->SetDirty(true);
    EXPECT_TRUE(runtime_->SaveAvailable(false));
    ASSERT_EQ(runtime_->Save(a), 0);
    EXPECT_FALSE(a->dirty);
    EXPECT_FALSE(edit_.model.modified);
    EXPECT_TRUE(edit_.model.needs_apply);  // saved, not applied
    EXPECT_NE(ReadFile(project_ / "A/db.oix").find("Renamed"), std::string::npos);
    // Saving the list rewrites dbver from 3 to 4.
    EXPECT_NE(ReadFile(project_ / "ks_opc.xml").find("dbver=\"4\""), std::string::npos);
}

// A second stop or start of the same device returns -1 and does nothing, so stops_ counts only the
// one real stop.
TEST_F(RuntimeControl, OneDeviceStopsAndStartsWhileTheOthersRun) {
    CDbDevice* a = db_.FindDeviceByName("A");
    CDbDevice* b = db_.FindDeviceByName("B");
    EXPECT_EQ(runtime_->StopDevice(*a), 0);
    EXPECT_FALSE(a->running());
    EXPECT_TRUE(b->running());
    EXPECT_EQ(runtime_->StopDevice(*a), -1);
    EXPECT_EQ(runtime_->StartDevice(*a), 0);
    EXPECT_TRUE(a->running());
    EXPECT_EQ(runtime_->StartDevice(*a), -1);
    EXPECT_EQ(stops_, 1);
}

}  // namespace
}  // namespace kestrel
