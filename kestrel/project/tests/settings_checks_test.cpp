/*
 * Tests the checks and appliers behind the device, advanced, group and tag dialogs. NameRuleOk and
 * DescriptionRuleOk judge text by its GBK bytes. Each Check* function returns a CheckResult with a
 * status and the first failing message, given an input, the container to compare names against,
 * and the object being edited (if any). The Apply* functions then copy the trimmed and parsed
 * input into the model object, clamping numbers where their ranges are fixed.
 */
#include "kestrel/project/settings_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/platform/secret_store.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {
namespace {

CRSDevice* AddDevice(CRSManager& m, const std::string& name) {
    auto d = std::make_unique<CRSDevice>();
    d->name = name;
    d->path = name;
    d->directory = m.project_dir + "/" + name;
    return m.AddDevice(std::move(d));
}

TEST(NameRules, GbkBytesDecide) {
    const struct {
        const char* text;
        bool name_ok;
        bool desc_ok;
    } cases[] = {
        {"Pump_1 A", true, true},
        {"锅炉温度", true, true},  // two-byte GBK characters
        {"a.b", false, true},      // full stop: names only
        {"a&b", false, false},
        {"a'b", false, false},
        {"a\"b", false, false},
        {"a<b", false, false},
        {"a\tb", false, true},  // tab, line feed, carriage return: descriptions only
        {"a\nb\r", false, true},
        {"a\x01"
         "b",
         false, false},
        {"a\x7f", false, false},
        {"a?b", true, true},
        {"\xF0\x9F\x98\x80", false, false},  // no GBK form
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameRuleOk(c.text), c.name_ok) << c.text;
        EXPECT_EQ(DescriptionRuleOk(c.text), c.desc_ok) << c.text;
    }
}

// Each case fails exactly one check, and the message shows which check ran first. Names are
// trimmed, so blanks count as empty, and 129 characters give the same message as empty while 128
// pass. The duplicate check ignores case.
TEST(DeviceDialog, ChecksInOrderWithTheirMessages) {
    CRSManager m("/tmp/kestrel_checks_project");
    CRSDevice* os1 = AddDevice(m, "os1");
    DeviceDialogInput in;
    in.path = m.project_dir + "/new";
    const std::string n128(128, 'n');
    const struct {
        std::string name;
        std::string desc;
        const char* message;
    } cases[] = {
        {"  ", "", "工程名称不能为空!"},
        {n128 + "x", "", "工程名称不能为空!"},
        {"a?b", "", "名称含有非法字符!"},
        {"a/b", "", "名称含有非法字符!"},
        {"a.b", "", "名称含有非法字符!"},
        {"OS1", "", "名称不能重复"},
        {"dev", "say \"hi\"", "描述中含有非法字符"},
    };
    for (const auto& c : cases) {
        in.name = c.name;
        in.description = c.desc;
        CheckResult r = CheckDeviceDialog(in, m, nullptr, false);
        EXPECT_EQ(r.status, CheckStatus::kRefused) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
    in.name = n128;
    in.description = "";
    EXPECT_EQ(CheckDeviceDialog(in, m, nullptr, false).status, CheckStatus::kOk);
    // Editing a device may keep its own name.
    in.name = "os1";
    // The device being edited is passed in, so its own name is not counted as a duplicate.
    EXPECT_EQ(CheckDeviceDialog(in, m, os1, false).status, CheckStatus::kOk);
    // Paths of new devices.
    in.name = "dev";
    in.path = "";
    EXPECT_EQ(CheckDeviceDialog(in, m, nullptr, false).message, "请选择有效的工程路径!");
    in.path = os1->directory;
    // A path that equals an existing device's directory is refused outright.
    EXPECT_EQ(CheckDeviceDialog(in, m, nullptr, false).message, "工程路径无效,该目录已存在工程!");
    in.path = m.project_dir + "/dev";
    CheckResult ask = CheckDeviceDialog(in, m, nullptr, true);
    EXPECT_EQ(ask.status, CheckStatus::kAskExisting);
    EXPECT_EQ(ask.message, "工程路径已经存在,是否使用该路径?");
}

TEST(DeviceDialog, TakesSettingsOverTrimmedWithThePasswordProtected) {
    const auto key =
        std::filesystem::temp_directory_path() / ("kestrel_checks_key_" + std::to_string(getpid()));
    ::setenv("KESTREL_SECRET_KEY", key.c_str(), 1);
    CRSDevice d;
    d.flag = kDeviceAddOneByOne;
    DeviceDialogInput in;
    in.name = " dev ";
    in.path = "/p/dev";
    in.enabled = true;
    in.trace_log = true;
    in.node = " host ";
    in.password = "s3cret";
    in.da_progid = " Kestrel.Sim.1\t";
    in.tz_correction = "480min";
    ApplyDeviceDialog(in, d, true);
    EXPECT_EQ(d.name, "dev");
    // Only the last component of the absolute path is kept.
    EXPECT_EQ(d.path, "dev");
    EXPECT_EQ(d.flag, kDeviceEnabled | kDeviceAddOneByOne | kDeviceTraceLog);
    EXPECT_EQ(d.node, "host");
    EXPECT_EQ(d.da_progid, "Kestrel.Sim.1");
    // Leading digits are read and the rest is ignored: 480min gives 480.
    EXPECT_EQ(d.tz_correction, 480);
    EXPECT_TRUE(platform::IsProtectedSecret(d.password));
    std::string plain;
    ASSERT_EQ(platform::UnprotectSecret(d.password, plain), 0);
    EXPECT_EQ(plain, "s3cret");
    // The key file lives outside any temporary test directory, so it is removed by hand.
    std::filesystem::remove(key);
}

TEST(DeviceDialog, OpcUaFieldsAreCheckedOnlyForAnOpcUaDevice) {
    CRSManager m("/p");
    const struct {
        const char* endpoint;
        int mode;
        const char* policy;
        bool user;
        const char* account;
        const char* message;  // empty: accepted
    } cases[] = {
        {"opc.tcp://plc:4840", kUaSecurityNone, "None", false, "", ""},
        {" opc.tcp://plc:4840/ua ", kUaSecuritySignAndEncrypt, "Basic256Sha256", true, "op", ""},
        {"http://plc:4840", kUaSecurityNone, "None", false, "",
         "OPC UA 端点地址无效,应为 opc.tcp://主机:端口"},
        {"opc.tcp://", kUaSecurityNone, "None", false, "",
         "OPC UA 端点地址无效,应为 opc.tcp://主机:端口"},
        {"opc.tcp://a b", kUaSecurityNone, "None", false, "",
         "OPC UA 端点地址无效,应为 opc.tcp://主机:端口"},
        {"opc.tcp://plc", kUaSecuritySign, "None", false, "", "安全模式与安全策略不匹配"},
        {"opc.tcp://plc", kUaSecurityNone, "Basic256Sha256", false, "", "安全模式与安全策略不匹配"},
        {"opc.tcp://plc", 7, "Basic256Sha256", false, "", "安全模式与安全策略不匹配"},
        {"opc.tcp://plc", kUaSecurityNone, "None", true, " ", "请输入登录用户名"},
    };
    for (const auto& c : cases) {
        DeviceDialogInput in;
        in.name = "ua1";
        in.path = "/p/ua1";
        in.kind = kDeviceKindUa;
        in.ua_endpoint = c.endpoint;
        in.ua_security_mode = c.mode;
        in.ua_security_policy = c.policy;
        in.diff_user = c.user;
        in.account = c.account;
        const CheckResult r = CheckDeviceDialog(in, m, nullptr, false);
        EXPECT_EQ(r.message, c.message) << c.endpoint;
        EXPECT_EQ(r.status, *c.message ? CheckStatus::kRefused : CheckStatus::kOk) << c.endpoint;
        // The same fields on a DA device are not looked at.
        in.kind = kDeviceKindDa;
        // The UA fields stay set from the case, including the refused ones, and a DA device still
        // passes.
        EXPECT_EQ(CheckDeviceDialog(in, m, nullptr, false).status, CheckStatus::kOk);
    }
    DeviceDialogInput in;
    in.kind = kDeviceKindUa;
    in.ua_endpoint = " opc.tcp://plc:4840 ";
    in.ua_security_mode = kUaSecuritySign;
    in.ua_security_policy = "Basic256Sha256";
    in.ua_trusted_folder = " /srv/pki ";
    CRSDevice d;
    // The endpoint and the trusted folder are stored trimmed.
    ApplyDeviceDialog(in, d, false);
    EXPECT_EQ(d.kind, kDeviceKindUa);
    EXPECT_EQ(d.ua, (UaDeviceSettings{"opc.tcp://plc:4840", kUaSecuritySign, "Basic256Sha256",
                                      "/srv/pki"}));
}

// Bad numbers are clamped, never refused. Delay runs 0 to 60 and reload wait 10 to 300;
// non-numeric text falls to the low bound. 130s is read as 130, and the process name is trimmed.
TEST(AdvancedDialog, ClampsAndNeverRefuses) {
    const struct {
        const char *delay, *reload;
        int32_t delay_out, reload_out;
    } cases[] = {
        {"90", "0", 60, 10}, {"-3", "500", 0, 300}, {"20", "90", 20, 90}, {"x", "", 0, 10}};
    for (const auto& c : cases) {
        CRSDevice d;
        AdvancedDialogInput in;
        in.delay_load = c.delay;
        in.reload_wait = c.reload;
        in.fault_timeout = "130s";
        in.process_name = " server ";
        in.add_one_by_one = true;
        ApplyAdvancedDialog(in, d);
        EXPECT_EQ(d.delay_load, c.delay_out);
        EXPECT_EQ(d.reload_wait, c.reload_out);
        EXPECT_EQ(d.fault_timeout, 130);
        EXPECT_EQ(d.process_name, "server");
        EXPECT_TRUE(d.flag & kDeviceAddOneByOne);
    }
    CRSDevice d;
    d.fault_action = 7;
    // A fault action outside the known choices is shown as 0.
    EXPECT_EQ(ShownFaultAction(d), 0);
}

// Group names allow '?' but not '.', with a message worded differently from the device dialog's.
// Over-long group names reuse the empty-name message. Tag names need only be non-empty and unique,
// ignoring case.
TEST(GroupAndTagDialogs, MessagesDifferFromTheDeviceDialog) {
    CRSDevice dev;
    auto* g1 = static_cast<CRSGroup*>(dev.AddGroup(dev.NewGroup()));
    g1->name = "Group1";
    auto* t1 = g1->AddTag(g1->NewTag());
    t1->name = "Tag1";
    // Rebuilt once Tag1 is named, before the tag checks below run.
    g1->RebuildNameIndex();

    GroupDialogInput gin;
    gin.name = std::string(129, 'g');
    EXPECT_EQ(CheckGroupDialog(gin, dev, nullptr).message, "工程名称不能为空!");
    gin.name = "a.b";
    EXPECT_EQ(CheckGroupDialog(gin, dev, nullptr).message, "名称中含有非法字符");
    gin.name = "a?b";  // allowed for groups
    EXPECT_EQ(CheckGroupDialog(gin, dev, nullptr).status, CheckStatus::kOk);
    gin.name = "GROUP1";
    EXPECT_EQ(CheckGroupDialog(gin, dev, nullptr).message, "名称不能重复");
    // Passing g1 as the group being edited lets it keep a name that would otherwise be a
    // duplicate.
    EXPECT_EQ(CheckGroupDialog(gin, dev, g1).status, CheckStatus::kOk);

    TagDialogInput tin;
    tin.name = "";
    EXPECT_EQ(CheckTagDialog(tin, *g1, nullptr).message, "名称不能为空");
    tin.name = "tag1";
    EXPECT_EQ(CheckTagDialog(tin, *g1, nullptr).message, "名称不能重复");
    tin.name = "Tag2";
    tin.description = "a<b";
    EXPECT_EQ(CheckTagDialog(tin, *g1, nullptr).message, "描述中含有非法字符");
}

// A Modbus number that does not fit is refused: stored as another number (a unit id of 256 as
// 0), the tag would silently stop being served.
TEST(TagDialog, ModbusNumbersAreCheckedAndStored) {
    CRSDevice dev;
    auto* group = static_cast<CRSGroup*>(dev.AddGroup(dev.NewGroup()));
    const struct {
        std::string address, bit_offset, unit;
        std::string message;  // empty: accepted
    } cases[] = {
        {"70000", "0", "1", "地址必须是0到65535之间的数字"},
        {"65536", "0", "1", "地址必须是0到65535之间的数字"},
        {"-1", "0", "1", "地址必须是0到65535之间的数字"},
        {"12a", "0", "1", "地址必须是0到65535之间的数字"},
        {"", "0", "1", "地址必须是0到65535之间的数字"},
        {"7", "65536", "1", "位偏移/长度必须是0到65535之间的数字"},
        {"7", "2", "256", "设备地址必须是0到255之间的数字"},
        {"7", "2", "1000", "设备地址必须是0到255之间的数字"},
        {"7", "2", " 255 ", ""},
        {"65535", "65535", "0", ""},
    };
    for (const auto& c : cases) {
        TagDialogInput in;
        in.name = "T";
        in.address = c.address;
        in.bit_offset = c.bit_offset;
        in.unit = c.unit;
        const CheckResult r = CheckTagDialog(in, *group, nullptr);
        EXPECT_EQ(r.message, c.message) << c.address << "/" << c.bit_offset << "/" << c.unit;
        EXPECT_EQ(r.status, c.message.empty() ? CheckStatus::kOk : CheckStatus::kRefused);
    }

    TagDialogInput in;
    in.name = "T";
    in.function = 0;  // coils
    in.format = 21;
    in.address = "100";
    in.bit_offset = "3";
    in.unit = "255";
    ASSERT_EQ(CheckTagDialog(in, *group, nullptr).status, CheckStatus::kOk);
    auto* tag = group->AddTag(group->NewTag());
    ApplyTagDialog(in, *tag);
    EXPECT_EQ(tag->modbus.function, 1);
    EXPECT_EQ(tag->modbus.format, 21);
    EXPECT_EQ(tag->modbus.address, 100);
    EXPECT_EQ(tag->modbus.bit_offset, 3);
    EXPECT_EQ(tag->modbus.unit, 255);
}

// A negative general-interrogation period becomes 0. Bits 0x1 and kGroupNotifyActive are set
// though the input names neither, and good_only and prefer_sync add their own bits, while gi_auto
// false adds none.
TEST(GroupDialog, ParsesNumbersAndFlags) {
    CRSGroup g;
    GroupDialogInput in;
    in.name = "G";
    in.update_rate = "500";
    in.deadband = "0.25";
    in.time_bias = "-60";
    in.gi_period = "-5";
    in.good_only = true;
    in.prefer_sync = 1;
    in.gi_auto = false;
    ApplyGroupDialog(in, g);
    EXPECT_EQ(g.update_rate, 500);
    EXPECT_FLOAT_EQ(g.deadband, 0.25f);
    EXPECT_EQ(g.time_bias, -60);
    EXPECT_EQ(g.gi_period, 0);
    EXPECT_EQ(g.group_flags, 0x1 | kGroupNotifyActive | kGroupGoodOnly | kGroupPreferSync);
}

}  // namespace
}  // namespace kestrel
