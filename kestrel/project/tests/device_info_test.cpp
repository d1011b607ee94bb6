#include "kestrel/project/device_info.h"

#include <gtest/gtest.h>

#include "common/archive.h"
#include "common/platform/secret_store.h"
#include "kestrel/core/log.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/model.h"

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

TEST_F(DeviceInfoFile, PlainPasswordIsProtectedAtOnceAndStoredProtected) {
    test::WriteFile(path_,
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
        "node_diffuser=\"1\" node_account=\"op\" node_psw=\"" + device_.password +
        "\" node_domain=\"dom\" da_progid=\"Kestrel.Sim.1\" da_clsid=\"{A}\" ae_progid=\"AE.1\" "
        "ae_clsid=\"{B}\"/>\r\n</root>\r\n";
    EXPECT_EQ(written, expected);

    CRSDevice again;
    again.directory = device_.directory;
    ASSERT_EQ(LoadDeviceInfo(again), 0);
    EXPECT_EQ(again.password, device_.password);  // a protected value is kept as it is
    for (const auto& r : GeneralLogQueue().TakeAll()) EXPECT_EQ(r.content.find("s3cret"), std::string::npos);
}

TEST_F(DeviceInfoFile, MissingAttributesReadAsEmptyOrZero) {
    test::WriteFile(path_, "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n<param name=\"x\"/>\r\n</root>\r\n");
    device_.tz_correction = 99;
    ASSERT_EQ(LoadDeviceInfo(device_), 0);
    EXPECT_EQ(device_.tz_correction, 0);
    EXPECT_EQ(device_.flag, 0);
    EXPECT_EQ(device_.password, "");
}

TEST_F(DeviceInfoFile, MissingOrDamagedFileKeepsTheDefaults) {
    EXPECT_EQ(LoadDeviceInfo(device_), -1);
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
    test::Bytes b;
    b.i32(0).str("n").str("").i32(1).str("g").str("").i32(0).str("acct").str("pw").str("");
    CDbDevice d;
    CFSArchive ar(reinterpret_cast<const uint8_t*>(b.bytes().data()), b.size());
    DecodeDeviceRecord(ar, d);
    EXPECT_TRUE(platform::IsProtectedSecret(d.password));
}

}  // namespace
}  // namespace kestrel
