// The bundled demo project must load, and our writer must reproduce its files exactly.
#include <gtest/gtest.h>

#include <filesystem>

#include "kestrel/project/app_settings.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

// The demo tree is copied from KESTREL_TEST_DATA into a temporary home, so the saves at the end
// rewrite only the copy. The secret key location is set to that home before anything is loaded or
// saved.
TEST(DemoProject, LoadsAndIsWrittenBackUnchanged) {
    const char* root = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root, nullptr);
    test::TempDir home;
    test::UseSecretKeyIn(home);
    std::filesystem::copy(std::string(root) + "/examples/demo", home.path(),
                          std::filesystem::copy_options::recursive);
    const std::string project = home / "xoproject";

    CAppSettings settings;
    ASSERT_EQ(settings.Load(home.path()), 0);
    EXPECT_EQ(settings.rm_port, 9210);

    // The index is built only after LoadRunModelFull has filled db, and the tag count and lookups
    // come after it.
    CDb db(project);
    std::vector<ChannelSettings> run;
    ASSERT_EQ(LoadRunModelFull(db, run), 0);
    ASSERT_EQ(db.devices.size(), 1u);
    EXPECT_EQ(db.devices[0]->da_progid, "Kestrel.Sim.1");
    db.BuildIndex();
    EXPECT_EQ(db.TagCount(), 8u);
    ASSERT_NE(db.FindTag("db.demo.process.setpoint"), nullptr);
    EXPECT_TRUE(db.FindTag("db.demo.process.setpoint")->flags & kTagWritable);
    ASSERT_EQ(run.size(), 2u);
    EXPECT_TRUE(run[0].enabled() && run[1].enabled());

    // These files are read before the edit side touches anything, so each later write can be
    // compared byte for byte against the shipped copy.
    const std::string files[] = {project + "/ks_opc.xml", project + "/Demo/_inf.xml",
                                 project + "/Demo/db.oix"};
    std::vector<std::string> before;
    for (const auto& f : files) before.push_back(test::ReadFile(f));

    CEditProject edit(project);
    ASSERT_EQ(LoadEditModel(edit), 0);
    EXPECT_FALSE(edit.model.modified);
    CRSDevice& demo = *edit.model.devices[0];
    ASSERT_EQ(LoadEditPointTable(edit, demo), 0);
    // The device is marked dirty because SavePointTable writes nothing for a clean device and
    // returns -1.
    demo.dirty = true;
    ASSERT_EQ(SavePointTable(demo), 0);
    ASSERT_EQ(SaveDeviceInfo(demo), 0);
    ASSERT_EQ(SaveProjectList(edit, true), 0);
    for (size_t i = 0; i < std::size(files); ++i)
        EXPECT_EQ(test::ReadFile(files[i]), before[i]) << files[i];
}

}  // namespace
}  // namespace kestrel
