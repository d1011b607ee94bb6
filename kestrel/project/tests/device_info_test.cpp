#include "kestrel/project/device_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/archive.h"
#include "common/platform/secret_store.h"
#include "kestrel/core/log.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

class DeviceInfoFile : public ::testing::Test {
  protected:
    void SetUp() override {
        test::UseSecretKeyIn(dir_);
        device_.directory = dir_ / "os1";
        path_ = device_.directory + "/_inf.xml";
        GeneralLogQueue().TakeAll();
    }
    test::TempDir dir_;
    CRSDevice device_;
    std::string path_;
};

std::string PlainPasswordInfo() {
    return "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n"
           "<param name=\"d\" node_psw=\"s3cret\"/>\r\n</root>\r\n";
}

// A DA device's file carries no kind (older readers see what they always saw); an OPC UA
// device's settings come back as saved, and a file without them reads as a DA device.
TEST_F(DeviceInfoFile, DeviceKindAndOpcUaSettingsRoundTrip) {
    device_.name = "ua1";
    std::string da;
    ASSERT_TRUE(EncodeDeviceInfo(device_, da));
    EXPECT_EQ(da.find("kind"), std::string::npos);
    EXPECT_EQ(da.find("ua_"), std::string::npos);

    device_.kind = kDeviceKindUa;
    device_.ua = {"opc.tcp://127.0.0.1:4840/ua", kUaSecuritySignAndEncrypt, "Basic256Sha256",
                  "/srv/pki/trusted"};
    device_.diff_user = 1;
    device_.account = "operator";
    std::filesystem::create_directories(device_.directory);
    ASSERT_EQ(SaveDeviceInfo(device_), 0);
    CRSDevice again;
    again.directory = device_.directory;
    ASSERT_EQ(LoadDeviceInfo(again), 0);
    EXPECT_EQ(again.kind, kDeviceKindUa);
    EXPECT_EQ(again.ua, device_.ua);
    EXPECT_EQ(again.account, "operator");
    EXPECT_EQ(again.diff_user, 1);

    CRSDevice old;
    ASSERT_EQ(DecodeDeviceInfo(PlainPasswordInfo(), old), 0);
    EXPECT_EQ(old.kind, kDeviceKindDa);
    EXPECT_EQ(old.ua, UaDeviceSettings{});
}

// Once the machine has its key, a plain password from an older file never stays in memory.
TEST_F(DeviceInfoFile, PlainPasswordIsProtectedAtOnceAndStoredProtected) {
    ASSERT_TRUE(platform::IsProtectedSecret(platform::ProtectSecret("the key exists")));
    test::WriteFile(
        path_,
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n"
        "<param name=\"\xB9\xF8\xC2\xAF\" desc=\"d\" flag=\"5x\" tbias=\"-480\" node=\"host\" "
        "node_diffuser=\"1\" node_account=\"op\" node_psw=\"s3cret\" node_domain=\"dom\" "
        "da_progid=\"Kestrel.Sim.1\" da_clsid=\"{A}\" ae_progid=\"AE.1\" ae_clsid=\"{B}\"/>\r\n"
        "</root>\r\n");
    ASSERT_EQ(LoadDeviceInfo(device_), 0);
    EXPECT_EQ(device_.name, "锅炉");
    EXPECT_EQ(device_.flag, 5);
    EXPECT_EQ(device_.tz_correction, -480);
    EXPECT_EQ(device_.diff_user, 1);
    EXPECT_EQ(device_.ae_clsid, "{B}");
    ASSERT_TRUE(platform::IsProtectedSecret(device_.password));
    std::string plain;
    ASSERT_EQ(platform::UnprotectSecret(device_.password, plain), 0);
    EXPECT_EQ(plain, "s3cret");

    ASSERT_EQ(SaveDeviceInfo(device_), 0);
    const std::string written = test::ReadFile(path_);
    EXPECT_EQ(written.find("s3cret"), std::string::npos);
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n"
        "<param name=\"\xB9\xF8\xC2\xAF\" desc=\"d\" flag=\"5\" tbias=\"-480\" node=\"host\" "
        "node_diffuser=\"1\" node_account=\"op\" node_psw=\"" +
        device_.password +
        "\" node_domain=\"dom\" da_progid=\"Kestrel.Sim.1\" da_clsid=\"{A}\" ae_progid=\"AE.1\" "
        "ae_clsid=\"{B}\"/>\r\n</root>\r\n";
    EXPECT_EQ(written, expected);

    CRSDevice again;
    again.directory = device_.directory;
    ASSERT_EQ(LoadDeviceInfo(again), 0);
    EXPECT_EQ(again.password, device_.password);  // a protected value is kept as it is
    for (const auto& r : GeneralLogQueue().TakeAll())
        EXPECT_EQ(r.content.find("s3cret"), std::string::npos);
}

// Reading creates no key file; the key is made when something is saved, and the plain value
// from the older file goes out protected.
TEST_F(DeviceInfoFile, ReadingNeverCreatesTheKeyFileTheNextSaveProtects) {
    const std::string key_file = dir_ / "secret.key";
    CRSDevice decoded;
    ASSERT_EQ(DecodeDeviceInfo(PlainPasswordInfo(), decoded), 0);
    EXPECT_EQ(decoded.password, "s3cret");
    test::WriteFile(path_, PlainPasswordInfo());
    ASSERT_EQ(LoadDeviceInfo(device_), 0);
    EXPECT_EQ(device_.password, "s3cret");
    EXPECT_FALSE(test::Exists(key_file));

    ASSERT_EQ(SaveDeviceInfo(device_), 0);
    EXPECT_TRUE(test::Exists(key_file));
    ASSERT_TRUE(platform::IsProtectedSecret(device_.password));
    EXPECT_EQ(test::ReadFile(path_).find("s3cret"), std::string::npos);
    CRSDevice again;
    again.directory = device_.directory;
    ASSERT_EQ(LoadDeviceInfo(again), 0);
    EXPECT_EQ(again.password, device_.password);
    std::string plain;
    ASSERT_EQ(platform::UnprotectSecret(again.password, plain), 0);
    EXPECT_EQ(plain, "s3cret");
    EXPECT_TRUE(GeneralLogQueue().TakeAll().empty());
}

// A key that cannot be made never sends the password to disk in the clear: the file goes
// without it (logged), memory keeps it, and files holding a secret are the owner's alone.
TEST_F(DeviceInfoFile, APasswordThatCannotBeProtectedIsLeftOutOfTheFile) {
    test::WriteFile(dir_ / "blocker", "a file where the key's directory would be");
    ::setenv("KESTREL_SECRET_KEY", (dir_ / "blocker/secret.key").c_str(), 1);
    std::filesystem::create_directories(device_.directory);
    device_.password = "s3cret";
    ASSERT_EQ(SaveDeviceInfo(device_), 0);
    EXPECT_EQ(test::ReadFile(path_).find("s3cret"), std::string::npos);
    EXPECT_EQ(device_.password, "s3cret");
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    bool logged = false;
    for (const LogRecord& r : GeneralLogQueue().TakeAll())
        logged = logged || r.content.find("密码无法加密保存") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(DeviceInfoFile, MissingAttributesReadAsEmptyOrZero) {
    test::WriteFile(
        path_,
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n<param name=\"x\"/>\r\n</root>\r\n");
    device_.tz_correction = 99;
    ASSERT_EQ(LoadDeviceInfo(device_), 0);
    EXPECT_EQ(device_.tz_correction, 0);
    EXPECT_EQ(device_.flag, 0);
    EXPECT_EQ(device_.password, "");
}

TEST_F(DeviceInfoFile, MissingOrDamagedFileKeepsTheDefaults) {
    EXPECT_EQ(LoadDeviceInfo(device_), -1);
    EXPECT_EQ(GeneralLogQueue().TakeAll().size(), 1u);  // the missing file is named
    for (const std::string bad : {"<root><param name=\"a\x81\x20\"/></root>", "<root><param"}) {
        test::WriteFile(path_, bad);
        CRSDevice d;
        d.directory = device_.directory;
        EXPECT_EQ(LoadDeviceInfo(d), -1);
        EXPECT_EQ(d.flag, 1);
        EXPECT_EQ(test::ReadFile(path_), bad);
        EXPECT_EQ(GeneralLogQueue().TakeAll().size(), 1u);
    }
}

TEST_F(DeviceInfoFile, PlainPasswordInPointTableIsProtected) {
    const std::string key_file = dir_ / "secret.key";
    test::Bytes b;
    b.i32(0).str("n").str("").i32(1).str("g").str("").i32(0).str("acct").str("s3cret").str("");
    CDbDevice d;
    CFSArchive ar(reinterpret_cast<const uint8_t*>(b.bytes().data()), b.size());
    DecodeDeviceRecord(ar, d);
    EXPECT_EQ(d.password, "s3cret");  // decoding has no side effects
    EXPECT_FALSE(test::Exists(key_file));

    // Loading keeps it plain while there is no key; the save creates the key and protects it.
    const std::string table = device_.directory + "/" + kPointTableFile;
    test::WriteFile(table, b.bytes());
    ASSERT_EQ(LoadPointTable(device_), 0);
    EXPECT_EQ(device_.password, "s3cret");
    EXPECT_FALSE(test::Exists(key_file));
    device_.dirty = true;
    ASSERT_EQ(SavePointTable(device_), 0);
    EXPECT_TRUE(platform::IsProtectedSecret(device_.password));
    EXPECT_EQ(test::ReadFile(table).find("s3cret"), std::string::npos);
    CDbDevice saved;
    saved.directory = device_.directory;
    ASSERT_EQ(LoadPointTable(saved), 0);
    EXPECT_EQ(saved.password, device_.password);

    // With the key in place a plain value is protected as it is loaded.
    test::WriteFile(table, b.bytes());
    CDbDevice loaded;
    loaded.directory = device_.directory;
    ASSERT_EQ(LoadPointTable(loaded), 0);
    EXPECT_TRUE(platform::IsProtectedSecret(loaded.password));
}

}  // namespace
}  // namespace kestrel
