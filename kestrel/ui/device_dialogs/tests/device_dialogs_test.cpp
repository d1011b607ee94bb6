// The device, advanced, group and tag dialogs on a real project in a temporary directory: what a
// refused OK shows, what an accepted one takes over and writes, and the tree's commands that
// open them.
#include "kestrel/ui/device_dialogs/device_dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/platform/secret_store.h"
#include "kestrel/core/log.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/device_dialogs/device_dlg.h"
#include "kestrel/ui/device_dialogs/group_dlg.h"
#include "kestrel/ui/device_dialogs/tag_dlg.h"
#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/navi_tree.h"
#include "kestrel/ui/qt_main_loop.h"
#include "kestrel/ui/tests/qt_test_env.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

using testing::AnswerNextBox;
using testing::WhenModal;

// Gives each test a fresh directory under the temp path, named after the process id and the test
// name, with an empty xoproject inside. It points KESTREL_SECRET_KEY at a key file there for the
// protected passwords.
fs::path TempHome() {
    const fs::path home = fs::temp_directory_path() /
                          ("kestrel_dlg_" + std::to_string(::getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears whatever an earlier run with the same process id and test name left
    // behind.
    fs::remove_all(home);
    fs::create_directories(home / "xoproject");
    ::setenv("KESTREL_SECRET_KEY", (home / "secret.key").c_str(), 1);
    return home;
}

// Finds a child widget by its object name, defaulting to a line edit. When none is found, it
// records a failure naming the field and returns null.
template <class T = QLineEdit>
T* Field(QWidget* dialog, const char* name) {
    T* field = dialog->findChild<T*>(name);
    EXPECT_NE(field, nullptr) << name;
    return field;
}

void Type(QWidget* dialog, const char* name, const std::string& text) {
    Field(dialog, name)->setText(QString::fromStdString(text));
}

// Clicks the OK button of the dialog's button box, which AddOkCancel wired to the dialog's accept.
void ClickOk(QWidget* dialog) {
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

// The notice a refused OK shows; empty when the dialog took the input.
QString AcceptAndCatchNotice(QDialog& dialog) {
    QString text;
    // Arms an answer for the next message box and a place for its text. accept runs synchronously,
    // so the notice of a refusal is caught before accept returns.
    AnswerNextBox(QMessageBox::Ok, &text);
    dialog.accept();
    if (text.isEmpty()) {
        // No box came: take the pending answer away again with a box of our own.
        QMessageBox box;
        // The armed answer closes this box, so exec returns and the next test starts with no
        // answer pending.
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    }
    return text;
}

// Reads a whole file byte for byte so its text can be searched.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A project with the devices "dev1" (directory dev1, group "g1" with tag "t1") and "other"
// (directory os9).
class DialogTest : public ::testing::Test {
  protected:
    // Devices go into the model only; no device directory is created here, so a test that needs
    // dev1's directory makes it itself.
    void SetUp() override {
        home_ = TempHome();
        project_ = std::make_unique<CEditProject>((home_ / "xoproject").string());
        dev1_ = AddDevice("dev1", "dev1");
        AddDevice("other", "os9");
        IBaseGroup* g1 = dev1_->AddGroup(dev1_->NewGroup());
        g1->name = "g1";
        g1->AddTag(g1->NewTag())->name = "t1";
        // Names were set after AddTag, so the index is rebuilt for name lookups such as FindTag to
        // see g1's tag t1.
        static_cast<CRSGroup*>(g1)->RebuildNameIndex();
        dev1_->loaded = true;
    }
    void TearDown() override {
        // Drains the log entries this test produced so they do not carry into the next test.
        GeneralLogQueue().TakeAll();
        fs::remove_all(home_);
    }
    CRSDevice* AddDevice(const std::string& name, const std::string& dir) {
        auto d = std::make_unique<CRSDevice>();
        d->name = name;
        d->path = dir;
        d->directory = (home_ / "xoproject" / dir).string();
        return project_->model.AddDevice(std::move(d));
    }
    // dev1's only group, g1, as the CRSGroup type that the tag dialog takes.
    CRSGroup& G1() { return *static_cast<CRSGroup*>(dev1_->groups.at(0).get()); }

    fs::path home_;
    std::unique_ptr<CEditProject> project_;
    CRSDevice* dev1_ = nullptr;
};

TEST_F(DialogTest, RefusedDeviceInputShowsItsMessageAndKeepsTheDialogOpen) {
    // Each case is typed into a fresh dialog on a new device, and the check must refuse it with
    // the given message. "DEV1" clashes with dev1 despite the case. A name equal to another
    // device's directory, "os9", is refused as well.
    const struct {
        std::string name, description;
        const char* message;
    } cases[] = {
        {"", "", "工程名称不能为空!"},
        {std::string(129, 'a'), "", "工程名称不能为空!"},
        {"a?b", "", "名称含有非法字符!"},
        {"DEV1", "", "名称不能重复"},
        {"fine", "a<b", "描述中含有非法字符"},
        {"os9", "", "工程路径无效,该目录已存在工程!"},  // the directory of "other"
    };
    for (const auto& c : cases) {
        CRSDevice device;
        CDlgRSDevice dialog(nullptr, project_->model, device, nullptr);
        dialog.show();
        Type(&dialog, "name", c.name);
        Type(&dialog, "description", c.description);
        // The notice is the check's message; an empty result would mean the dialog took the input.
        EXPECT_EQ(AcceptAndCatchNotice(dialog), QString::fromUtf8(c.message)) << c.name;
        EXPECT_TRUE(dialog.isVisible()) << c.name;
        // Nothing reached the device, since the dialog fills it only once every check has passed.
        EXPECT_TRUE(device.name.empty() && device.description.empty()) << c.name;
    }
    // The description case had a valid name, yet no directory was made for it either.
    EXPECT_FALSE(fs::exists(home_ / "xoproject" / "fine"));
}

TEST_F(DialogTest, NewDeviceMakesItsDirectoryAndInfoFileAndJoinsTheProject) {
    const fs::path dir = home_ / "xoproject" / "Boiler";
    // WhenModal runs this on the dialog that NewDeviceDialog opens modally, so the test can type
    // into it and click OK before exec returns.
    WhenModal([&](QWidget* d) {
        EXPECT_EQ(Field(d, "name")->text(), "os1");  // the default name
        // The spaces around the typed name are trimmed: the device is named "Boiler", and its path
        // follows the name while the name is typed.
        Type(d, "name", " Boiler ");
        EXPECT_EQ(Field(d, "path")->text().toStdString(), dir.string());  // follows the name
        EXPECT_FALSE(Field(d, "password")->isEnabled());
        EXPECT_FALSE(Field<QPushButton>(d, "da_select")->isEnabled());  // no selection yet
        Field<QCheckBox>(d, "diff_user")->setChecked(true);
        EXPECT_TRUE(Field(d, "password")->isEnabled());
        Field<QCheckBox>(d, "enabled")->setChecked(false);
        Field<QCheckBox>(d, "trace_log")->setChecked(true);
        Type(d, "description", "steam");
        Type(d, "node", " 127.0.0.1 ");
        Type(d, "account", "op");
        // setText alone does not emit textEdited. The signal is sent by hand so that the dialog
        // treats the password as typed and stores it protected.
        Field(d, "password")->setText("pw 1");
        emit Field(d, "password")->textEdited("pw 1");
        Type(d, "da_progid", "Sim.DA.1");
        Type(d, "tz_correction", "-480");
        ClickOk(d);
    });
    CRSDevice* device = NewDeviceDialog(nullptr, *project_);
    ASSERT_NE(device, nullptr);
    // Three devices in all: dev1, other, and the new one appended at the end.
    ASSERT_EQ(project_->model.devices.size(), 3u);
    EXPECT_EQ(project_->model.devices.back().get(), device);
    // The project list names it at once.
    EXPECT_NE(ReadFile(home_ / "xoproject" / "ks_opc.xml").find("path=\"Boiler\""),
              std::string::npos);
    EXPECT_TRUE(device->loaded && device->dirty);
    EXPECT_FALSE(device->guid.empty());
    EXPECT_EQ(device->name, "Boiler");
    EXPECT_EQ(device->path, "Boiler");
    // Unchecking enabled and checking trace_log leave kDeviceTraceLog as the whole flag value.
    EXPECT_EQ(device->flag, kDeviceTraceLog);
    EXPECT_EQ(device->node, "127.0.0.1");
    EXPECT_EQ(device->diff_user, 1);
    EXPECT_EQ(device->da_progid, "Sim.DA.1");
    EXPECT_EQ(device->tz_correction, -480);
    // The stored password is protected, and unprotecting it gives back the typed text with its
    // inner space.
    EXPECT_TRUE(platform::IsProtectedSecret(device->password));
    std::string plain;
    ASSERT_EQ(platform::UnprotectSecret(device->password, plain), platform::kSecretOk);
    EXPECT_EQ(plain, "pw 1");

    ASSERT_TRUE(fs::is_directory(dir));
    // Rereading the info file from the new directory shows what was written to disk. The plain
    // password must not appear anywhere in that file.
    CRSDevice reread;
    reread.directory = dir.string();
    ASSERT_EQ(LoadDeviceInfo(reread), 0);
    EXPECT_EQ(reread.name, "Boiler");
    EXPECT_EQ(reread.password, device->password);
    EXPECT_EQ(ReadFile(dir / kDeviceInfoFile).find("pw 1"), std::string::npos);
}

TEST_F(DialogTest, AnExistingDirectoryIsAskedForAndItsPointTableKept) {
    // os1 holds a point table of an earlier device.
    CRSDevice earlier;
    earlier.directory = (home_ / "xoproject" / "os1").string();
    fs::create_directories(earlier.directory);
    earlier.AddGroup(earlier.NewGroup())->name = "kept";
    earlier.dirty = true;
    ASSERT_EQ(SavePointTable(earlier), 0);

    // The first OK asks whether to use the existing directory, and answering No keeps the dialog
    // open. A second OK, answered Yes, takes the directory.
    WhenModal([&](QWidget* d) {
        auto* dialog = static_cast<QDialog*>(d);
        QString question;
        AnswerNextBox(QMessageBox::No, &question);
        dialog->accept();
        EXPECT_EQ(question, QString::fromUtf8("工程路径已经存在,是否使用该路径?"));
        EXPECT_TRUE(dialog->isVisible());
        AnswerNextBox(QMessageBox::Yes);
        dialog->accept();
    });
    CRSDevice* device = NewDeviceDialog(nullptr, *project_);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->loaded);  // read when opened, not overwritten by an empty table
    // Loading through the project finds the group that was saved before the dialog opened.
    ASSERT_EQ(LoadEditPointTable(*project_, *device), 0);
    ASSERT_EQ(device->groups.size(), 1u);
    EXPECT_EQ(device->groups[0]->name, "kept");
}

TEST_F(DialogTest, EditingWorksOnACopyUntilOkAndKeepsAnUntouchedPassword) {
    // dev1 gets a protected password, a fault action of 7 and its directory, so that editing can
    // write its info file.
    dev1_->password = platform::ProtectSecret("secret");
    dev1_->fault_action = 7;
    fs::create_directories(dev1_->directory);
    const std::string stored = dev1_->password;

    // Advanced values changed, then the device dialog cancelled: nothing is taken over.
    WhenModal([&](QWidget* d) {
        // This nested WhenModal answers the advanced dialog that the button below opens. Its OK
        // writes only into the copy that the device dialog works on.
        WhenModal([](QWidget* adv) {
            Type(adv, "delay_load", "90");
            ClickOk(adv);
        });
        Field<QPushButton>(d, "advanced")->click();
        static_cast<QDialog*>(d)->reject();
    });
    EXPECT_FALSE(EditDeviceDialog(nullptr, *project_, *dev1_));
    // Cancelling the device dialog drops the copy, so the advanced change never reaches dev1 and
    // the model stays unmodified.
    EXPECT_EQ(dev1_->delay_load, 0);
    EXPECT_FALSE(project_->model.modified);

    WhenModal([&](QWidget* d) {
        EXPECT_EQ(Field(d, "password")->echoMode(), QLineEdit::Password);
        // The stored password is shown unprotected in the field, but masked.
        EXPECT_EQ(Field(d, "password")->text(), "secret");
        Type(d, "name", "Dev9");
        WhenModal([](QWidget* adv) {
            EXPECT_EQ(Field<QComboBox>(adv, "fault_action")->currentIndex(), 0);  // 7 shows as 0
            EXPECT_FALSE(Field(adv, "process_name")->isEnabled());
            Field<QCheckBox>(adv, "wait_process")->setChecked(true);
            EXPECT_TRUE(Field(adv, "process_name")->isEnabled());
            Type(adv, "process_name", " sim ");
            // 90 and 0 end up as 60 and 10, as the expectations after OK show.
            Type(adv, "delay_load", "90");
            Type(adv, "reload_wait", "0");
            ClickOk(adv);
        });
        Field<QPushButton>(d, "advanced")->click();
        ClickOk(d);
    });
    // OK on the device dialog copies the settings into dev1, marks it dirty and the model
    // modified, and rewrites its info file.
    ASSERT_TRUE(EditDeviceDialog(nullptr, *project_, *dev1_));
    EXPECT_EQ(dev1_->name, "Dev9");
    EXPECT_EQ(dev1_->path, "dev1");  // the directory keeps its name
    // The password field was never edited, so the stored protected value is kept byte for byte
    // rather than protected anew.
    EXPECT_EQ(dev1_->password, stored);
    EXPECT_EQ(dev1_->delay_load, 60);
    EXPECT_EQ(dev1_->reload_wait, 10);
    EXPECT_EQ(dev1_->wait_process, 1);
    EXPECT_EQ(dev1_->process_name, "sim");
    EXPECT_EQ(dev1_->fault_action, 0);
    EXPECT_TRUE(dev1_->dirty);
    EXPECT_TRUE(project_->model.modified);
    CRSDevice reread;
    reread.directory = dev1_->directory;
    ASSERT_EQ(LoadDeviceInfo(reread), 0);
    EXPECT_EQ(reread.name, "Dev9");
}

// A field's visibility as the shown dialog has it (the dialog itself may be hidden meanwhile).
bool Shown(QWidget* dialog, const char* name) {
    QWidget* w = dialog->findChild<QWidget*>(name);
    EXPECT_NE(w, nullptr) << name;
    // isVisibleTo judges the widget relative to the dialog, so a box of the other kind counts as
    // hidden even while the dialog itself is not on screen.
    return w && w->isVisibleTo(dialog);
}

TEST_F(DialogTest, UaDeviceShowsItsFieldsTakesADiscoveredEndpointAndStoresThem) {
    std::vector<std::string> asked;
    // Discovery answers at once with two endpoints of one server and records each URL it is asked.
    // The first endpoint has no security and takes anonymous login. The second is signed and
    // encrypted and does not take anonymous login.
    SetEndpointDiscovery([&](std::string url) {
        asked.push_back(url);
        UaDiscovery found;
        found.endpoints = {{"Plant", "opc.tcp://plc:4840", kUaSecurityNone, "None", true, true},
                           {"Plant", "opc.tcp://plc:4841/secure", kUaSecuritySignAndEncrypt,
                            "Basic256Sha256", false, true}};
        // The future is already fulfilled, so the dialog gets the result without waiting.
        std::promise<UaDiscovery> ready;
        ready.set_value(found);
        return ready.get_future();
    });
    WhenModal([&](QWidget* d) {
        // A new device is an OPC DA device: the UA fields are hidden until the kind changes.
        auto* kind = Field<QComboBox>(d, "kind");
        EXPECT_EQ(kind->currentData().toInt(), kDeviceKindDa);
        EXPECT_TRUE(Shown(d, "da_progid") && Shown(d, "node"));
        EXPECT_FALSE(Shown(d, "ua_endpoint"));
        kind->setCurrentIndex(kind->findData(kDeviceKindUa));
        EXPECT_FALSE(Shown(d, "da_progid") || Shown(d, "node") || Shown(d, "domain"));
        EXPECT_TRUE(Shown(d, "ua_endpoint") && Shown(d, "ua_security_mode") &&
                    Shown(d, "ua_trusted_folder"));
        EXPECT_FALSE(Field(d, "ua_password")->isEnabled());  // anonymous at first

        Type(d, "name", "Plc");
        Type(d, "ua_endpoint", " opc.tcp://discovery:4840 ");
        Field<QPushButton>(d, "ua_discover")->click();
        auto* endpoints = Field<QComboBox>(d, "ua_endpoints");
        EXPECT_EQ(endpoints->count(), 2);
        // The first endpoint is taken at once, another when chosen.
        EXPECT_EQ(Field(d, "ua_endpoint")->text(), "opc.tcp://plc:4840");
        // activated is emitted as a user's choice would emit it. Index 1 sets the URL, the
        // security mode and the policy, and turns on user login.
        emit endpoints->activated(1);
        EXPECT_EQ(Field(d, "ua_endpoint")->text(), "opc.tcp://plc:4841/secure");
        EXPECT_EQ(Field<QComboBox>(d, "ua_security_mode")->currentData().toInt(),
                  kUaSecuritySignAndEncrypt);
        EXPECT_EQ(Field<QComboBox>(d, "ua_security_policy")->currentText(), "Basic256Sha256");
        // That endpoint takes no anonymous login.
        EXPECT_TRUE(Field<QCheckBox>(d, "ua_user_login")->isChecked());
        EXPECT_TRUE(Field(d, "ua_password")->isEnabled());
        Type(d, "ua_account", "operator");
        Field(d, "ua_password")->setText("s3cret");
        emit Field(d, "ua_password")->textEdited("s3cret");
        Type(d, "ua_trusted_folder", "/srv/trusted");
        testing::KeepScreenshot(*d, "ua_device_dialog");
        ClickOk(d);
    });
    CRSDevice* device = NewDeviceDialog(nullptr, *project_);
    // Discovery is reset so that later tests run with none.
    SetEndpointDiscovery(nullptr);
    EXPECT_EQ(asked, std::vector<std::string>{"opc.tcp://discovery:4840"});
    ASSERT_NE(device, nullptr);
    // The chosen endpoint's URL, mode and policy plus the typed trusted folder, expected both in
    // memory and as reread from disk.
    const UaDeviceSettings want{"opc.tcp://plc:4841/secure", kUaSecuritySignAndEncrypt,
                                "Basic256Sha256", "/srv/trusted"};
    EXPECT_EQ(device->kind, kDeviceKindUa);
    EXPECT_EQ(device->ua, want);
    EXPECT_EQ(device->diff_user, 1);
    EXPECT_EQ(device->account, "operator");
    std::string plain;
    ASSERT_EQ(platform::UnprotectSecret(device->password, plain), platform::kSecretOk);
    EXPECT_EQ(plain, "s3cret");

    CRSDevice reread;
    reread.directory = device->directory;
    ASSERT_EQ(LoadDeviceInfo(reread), 0);
    EXPECT_EQ(reread.kind, kDeviceKindUa);
    EXPECT_EQ(reread.ua, want);
    EXPECT_EQ(reread.account, "operator");
}

TEST_F(DialogTest, UaDeviceInputIsCheckedAndItsKindKeptWhenEdited) {
    const struct {
        const char* endpoint;
        bool user_login;
        const char* account;
        const char* message;
    } cases[] = {
        {"", false, "", "OPC UA 端点地址无效,应为 opc.tcp://主机:端口"},
        {"http://plc:4840", false, "", "OPC UA 端点地址无效,应为 opc.tcp://主机:端口"},
        {"opc.tcp://plc:4840", true, " ", "请输入登录用户名"},
    };
    // dev1 becomes an OPC UA device. Each case edits a fresh copy of its settings, with dev1
    // passed as the edited device.
    dev1_->kind = kDeviceKindUa;
    dev1_->ua.endpoint_url = "opc.tcp://old:4840";
    for (const auto& c : cases) {
        CRSDevice copy;
        copy.CopySettingsFrom(*dev1_);
        copy.name = dev1_->name;
        CDlgRSDevice dialog(nullptr, project_->model, copy, dev1_);
        dialog.show();
        // An OPC UA device opens with its own fields.
        EXPECT_TRUE(Shown(&dialog, "ua_endpoint"));
        EXPECT_EQ(Field(&dialog, "ua_endpoint")->text(), "opc.tcp://old:4840");
        EXPECT_FALSE(Shown(&dialog, "da_progid"));
        Type(&dialog, "ua_endpoint", c.endpoint);
        // The third case asks for user login with an account of one space, which the check refuses
        // as no account.
        Field<QCheckBox>(&dialog, "ua_user_login")->setChecked(c.user_login);
        Type(&dialog, "ua_account", c.account);
        EXPECT_EQ(AcceptAndCatchNotice(dialog), QString::fromUtf8(c.message)) << c.endpoint;
        EXPECT_TRUE(dialog.isVisible());
        // A refusal leaves the copy's endpoint as it was.
        EXPECT_EQ(copy.ua.endpoint_url, "opc.tcp://old:4840");
    }
    // Without security the policy follows to None.
    CRSDevice copy;
    copy.CopySettingsFrom(*dev1_);
    copy.name = dev1_->name;
    CDlgRSDevice dialog(nullptr, project_->model, copy, dev1_);
    auto* mode = Field<QComboBox>(&dialog, "ua_security_mode");
    // Choosing Sign brings Basic256Sha256 as the policy, and switching back to None brings the
    // policy None.
    mode->setCurrentIndex(mode->findData(kUaSecuritySign));
    EXPECT_EQ(Field<QComboBox>(&dialog, "ua_security_policy")->currentText(), "Basic256Sha256");
    mode->setCurrentIndex(mode->findData(kUaSecurityNone));
    EXPECT_EQ(Field<QComboBox>(&dialog, "ua_security_policy")->currentText(), "None");
    // Accepting with mode None and the old endpoint passes, and the kind stays OPC UA.
    EXPECT_EQ(AcceptAndCatchNotice(dialog), QString());
    EXPECT_EQ(copy.kind, kDeviceKindUa);
}

TEST_F(DialogTest, GroupDialogRefusesAndTakesItsNumbersAndFlags) {
    // A dot is refused in a group name, while the question mark that devices refuse is allowed
    // here. "G1" clashes with g1 despite the case.
    const struct {
        const char* name;
        const char* message;
    } refused[] = {
        {"", "工程名称不能为空!"},
        {"a.b", "名称中含有非法字符"},
        {"G1", "名称不能重复"},
    };
    // One group object is reused, since refused input never writes into it.
    CRSGroup fresh;
    for (const auto& c : refused) {
        CDlgRSGroup dialog(nullptr, *dev1_, fresh, nullptr);
        dialog.show();
        Type(&dialog, "name", c.name);
        EXPECT_EQ(AcceptAndCatchNotice(dialog), QString::fromUtf8(c.message)) << c.name;
        EXPECT_TRUE(dialog.isVisible());
    }

    WhenModal([](QWidget* d) {
        EXPECT_EQ(Field(d, "name")->text(), "Group1");
        EXPECT_EQ(Field(d, "deadband")->text(), "0.00");
        Type(d, "name", "a?b");  // a question mark is fine in a group name
        Type(d, "update_rate", "500");
        Type(d, "deadband", "2.5");
        // A negative GI period is stored as 0.
        Type(d, "gi_period", "-5");
        Field<QCheckBox>(d, "notify_active")->setChecked(false);
        Field<QCheckBox>(d, "good_only")->setChecked(true);
        Field<QComboBox>(d, "prefer_sync")->setCurrentIndex(1);
        ClickOk(d);
    });
    CRSGroup* group = NewGroupDialog(nullptr, *project_, *dev1_);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(dev1_->groups.size(), 2u);
    EXPECT_EQ(group->owner, dev1_);
    EXPECT_EQ(group->name, "a?b");
    EXPECT_EQ(group->update_rate, 500);
    EXPECT_FLOAT_EQ(group->deadband, 2.5f);
    EXPECT_EQ(group->gi_period, 0);
    // gi_auto was not touched here yet is expected set, so a new group's box starts checked.
    EXPECT_EQ(group->group_flags, 0x1 | kGroupGoodOnly | kGroupPreferSync | kGroupGiAuto);
    EXPECT_TRUE(dev1_->dirty);

    WhenModal([](QWidget* d) {
        EXPECT_EQ(Field(d, "deadband")->text(), "2.50");
        Type(d, "name", "pumps");
        ClickOk(d);
    });
    // EditGroupDialog works on the group itself, so the new name is in place once it returns true.
    ASSERT_TRUE(EditGroupDialog(nullptr, *group));
    EXPECT_EQ(group->name, "pumps");
}

TEST_F(DialogTest, TagDialogFieldsFollowTheFunctionCodeAndTheEncoding) {
    // Each case sets a function index and an encoding index, then checks the extra field's label
    // and which of format and the extra field are enabled. Function indexes 0 and 1, the bit
    // areas, turn both off.
    const struct {
        int function, format;
        const char* label;
        bool format_on, field_on;
    } cases[] = {
        {2, 0, "位偏移:", true, true},        {3, 20, "寄存器数量:", true, true},
        {2, 21, "寄存器数量:", true, true},   {2, 22, "寄存器数量:", true, true},
        {3, 13, "Bitof:", true, false},       {0, 0, "位偏移:", false, false},
        {1, 20, "寄存器数量:", false, false},
    };
    CRSTag tag;
    CDlgRSTag dialog(nullptr, G1(), tag, nullptr);
    for (const auto& c : cases) {
        Field<QComboBox>(&dialog, "function")->setCurrentIndex(c.function);
        Field<QComboBox>(&dialog, "format")->setCurrentIndex(c.format);
        EXPECT_EQ(Field<QLabel>(&dialog, "bit_offset_label")->text(), QString::fromUtf8(c.label))
            << c.function << "/" << c.format;
        EXPECT_EQ(Field<QComboBox>(&dialog, "format")->isEnabled(), c.format_on) << c.format;
        EXPECT_EQ(Field(&dialog, "bit_offset")->isEnabled(), c.field_on) << c.format;
    }

    // A tag with format 30, past the list of encodings, and function 0, outside 1..4.
    CRSTag odd;
    odd.modbus.format = 30;
    odd.modbus.function = 0;
    odd.name = "odd";
    CDlgRSTag shown(nullptr, G1(), odd, nullptr);
    EXPECT_EQ(Field<QComboBox>(&shown, "format")->currentIndex(), 0);
    // accept is called directly on a dialog never shown; the name "odd" passes, so the mapping is
    // written back.
    shown.accept();
    EXPECT_EQ(odd.modbus.format, 0);
    EXPECT_EQ(odd.modbus.function, 0);  // an unknown function code is kept, not replaced
}

TEST_F(DialogTest, TagDialogRefusesAUnitAbove255AndStoresAValidMapping) {
    CRSTag& t1 = static_cast<CRSTag&>(*G1().tags.at(0));
    {
        // t1 is edited in place, passing itself as `editing`.
        CDlgRSTag dialog(nullptr, G1(), t1, &t1);
        dialog.show();
        // 256 is one above the largest unit the check takes.
        Type(&dialog, "unit", "256");
        EXPECT_EQ(AcceptAndCatchNotice(dialog),
                  QString::fromUtf8("设备地址必须是0到255之间的数字"));
        EXPECT_TRUE(dialog.isVisible());
        Type(&dialog, "unit", "1");
        Type(&dialog, "name", "T1");  // its own name in another case is no duplicate
        EXPECT_EQ(AcceptAndCatchNotice(dialog), QString());
        EXPECT_EQ(t1.name, "T1");
    }

    WhenModal([](QWidget* d) {
        EXPECT_EQ(Field(d, "name")->text(), "Tag1");
        Type(d, "name", "level");
        Field<QCheckBox>(d, "writable")->setChecked(false);
        // Function index 3 is stored as code 4. Format 20 counts registers, so bit_offset is
        // enabled and its 4 is stored.
        Field<QComboBox>(d, "function")->setCurrentIndex(3);
        Field<QComboBox>(d, "format")->setCurrentIndex(20);
        Type(d, "address", "100");
        Type(d, "bit_offset", "4");
        Type(d, "unit", "255");
        ClickOk(d);
    });
    CRSTag* tag = NewTagDialog(nullptr, G1());
    ASSERT_NE(tag, nullptr);
    // A lookup by "LEVEL" finds the tag named level.
    EXPECT_EQ(G1().FindTag("LEVEL"), tag);
    EXPECT_EQ(tag->flags & (kTagActive | kTagWritable), kTagActive);
    EXPECT_EQ(tag->modbus.function, 4);
    EXPECT_EQ(tag->modbus.format, 20);
    EXPECT_EQ(tag->modbus.address, 100);
    EXPECT_EQ(tag->modbus.bit_offset, 4);
    EXPECT_EQ(tag->modbus.unit, 255);
    EXPECT_TRUE(dev1_->dirty);
}

// The tree's context commands on a running gateway with an empty project.
TEST(DeviceDialogsTree, NewDeviceThenNewGroupThenRenameThroughTheTree) {
    // Runs a full application with its window on an empty project under a fresh home directory.
    const fs::path home = TempHome();
    CQtMainLoop loop;
    AppOptions options;
    options.home = home.string();
    options.headless = false;
    options.start_watchdog = false;
    CKestrelApp app(options, loop);
    ASSERT_EQ(app.InitInstance(), CKestrelApp::Init::kRun);
    auto frame = std::make_unique<CMainFrame>(app);
    ASSERT_TRUE(app.StartUp());
    frame->Refresh();
    frame->show();
    // Selecting index 0 of the state switch and emitting activated puts the app into edit state,
    // which the next assertion requires.
    frame->StateSwitch()->setCurrentIndex(0);
    emit frame->StateSwitch()->activated(0);
    ASSERT_TRUE(app.EditState());
    CMainPanelNaviTreeCtrl& tree = *frame->Tree();
    QTreeWidgetItem* root = tree.topLevelItem(0);

    tree.setCurrentItem(root);
    WhenModal([](QWidget* d) {
        Type(d, "name", "Line1");
        ClickOk(d);
    });
    // kCmdNew on the root opens the device dialog. OK adds the device under the root and writes it
    // into the project list.
    frame->OnCommand(kCmdNew);
    ASSERT_EQ(root->childCount(), 1);
    QTreeWidgetItem* device_item = root->child(0);
    EXPECT_EQ(device_item->text(0), "Line1");
    EXPECT_EQ(CMainPanelNaviTreeCtrl::KindOf(device_item), kNaviEditDevice);
    EXPECT_NE(ReadFile(home / "xoproject" / "ks_opc.xml").find("path=\"Line1\""),
              std::string::npos);

    tree.setCurrentItem(device_item);
    WhenModal([](QWidget* d) { ClickOk(d); });
    // kCmdNew on a device opens the group dialog, and its default name Group1 is taken as is.
    frame->OnCommand(kCmdNew);
    ASSERT_EQ(device_item->childCount(), 1);
    QTreeWidgetItem* group_item = device_item->child(0);
    EXPECT_EQ(group_item->text(0), "Group1");
    EXPECT_EQ(CMainPanelNaviTreeCtrl::KindOf(group_item), kNaviEditGroup);
    EXPECT_TRUE(app.EditModel().devices.at(0)->dirty);

    tree.setCurrentItem(group_item);
    WhenModal([](QWidget* d) {
        Type(d, "name", "Pumps");
        ClickOk(d);
    });
    // kCmdProperties on a group opens its dialog for editing, and the tree item shows the new name
    // at once.
    frame->OnCommand(kCmdProperties);
    EXPECT_EQ(group_item->text(0), "Pumps");

    // If ShutDown returns false, Shutdown(false) is called before the frame is destroyed.
    if (!app.ShutDown()) app.Shutdown(false);
    frame.reset();
    // Log entries are drained and the home directory removed, as the fixture's TearDown does for
    // the other tests.
    GeneralLogQueue().TakeAll();
    fs::remove_all(home);
}

}  // namespace
}  // namespace kestrel
