// The project edit commands over real files: a device removed with or without its folder (never
// one outside the project), and one group's changes dropped while the others keep theirs.
#include "kestrel/project/edit_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestrel/core/log.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/edit_model.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

// The helper creates the folder first, then hands ownership to AddNewDevice and returns a
// reference to the object the project now holds. info starts at -1, so a call that never sets it
// fails the check.
CRSDevice& AddDevice(CEditProject& project, const std::string& name, const std::string& dir) {
    auto device = std::make_unique<CRSDevice>();
    device->name = name;
    device->guid = "G-" + name;
    device->path = name;
    device->directory = dir;
    fs::create_directories(dir);
    int info = -1;
    CRSDevice* added = AddNewDevice(project, std::move(device), info);
    EXPECT_EQ(info, 0);
    return *added;
}

TEST(EditCommands, RemovedDevicesLeaveTheListAndOnlyFoldersInsideTheProjectAreDeleted) {
    test::TempDir home;
    const std::string project_dir = home / "xoproject";
    fs::create_directories(project_dir);
    CEditProject project(project_dir);
    CRSDevice& kept = AddDevice(project, "Kept", project_dir + "/Kept");
    CRSDevice& gone = AddDevice(project, "Gone", project_dir + "/Gone");
    CRSDevice& foreign = AddDevice(project, "Foreign", home / "elsewhere");
    // Adding a device already wrote its _inf.xml, which gives the kDelete removal a real folder to
    // delete.
    ASSERT_TRUE(fs::exists(project_dir + "/Gone/_inf.xml"));

    EXPECT_EQ(RemoveDevice(project, kept, DeviceFiles::kKeep), 0);
    EXPECT_EQ(RemoveDevice(project, gone, DeviceFiles::kDelete), 0);
    // The log is drained here so the count below sees only the line about the refused foreign
    // folder.
    GeneralLogQueue().TakeAll();
    // A folder outside the project is refused with -1 and left in place, yet the device still
    // leaves the list, as the empty model below shows.
    EXPECT_EQ(RemoveDevice(project, foreign, DeviceFiles::kDelete), -1);
    EXPECT_EQ(GeneralLogQueue().TakeAll().size(), 1u);

    EXPECT_TRUE(project.model.devices.empty());
    EXPECT_TRUE(fs::exists(project_dir + "/Kept/_inf.xml"));
    EXPECT_FALSE(fs::exists(project_dir + "/Gone"));
    EXPECT_TRUE(fs::exists(home / "elsewhere"));
    // The project list on disk agrees with memory: no device remains in it.
    ProjectListData list;
    ASSERT_EQ(ReadProjectList(project_dir, list), 0);
    EXPECT_TRUE(list.devices.empty());
}

TEST(EditCommands, RevertingAGroupReadsOnlyItAgain) {
    test::TempDir home;
    CEditProject project(home.path());
    CRSDevice& device = AddDevice(project, "A", home / "A");
    for (const char* name : {"G1", "G2"}) {
        auto group = device.NewGroup();
        group->name = name;
        CRSGroup* added = AddGroup(device, std::move(group));
        AddTag(*added, added->NewTag())->name = std::string("T") + name;
    }
    // Saving and then reloading with loaded reset makes EnsurePointTable read the file again, so
    // the stored group names are known before any edit.
    ASSERT_EQ(SavePointTable(device), 0);
    device.loaded = false;
    ASSERT_EQ(EnsurePointTable(project, device), 0);  // the stored names are known from here

    // The lambda reads the current slot on every call instead of holding a reference across
    // RevertGroup, which may change what the slot holds.
    auto group = [&](size_t i) -> CRSGroup& { return static_cast<CRSGroup&>(*device.groups[i]); };
    group(0).tags[0]->description = "dropped";
    group(0).MarkChanged();
    group(1).name = "Renamed";
    group(1).tags[0]->description = "kept";
    group(1).MarkChanged();
    auto fresh = device.NewGroup();
    fresh->name = "G3";
    AddGroup(device, std::move(fresh));

    CRSGroup* reverted = RevertGroup(group(0));
    ASSERT_NE(reverted, nullptr);
    EXPECT_EQ(&group(0), reverted);
    EXPECT_EQ(reverted->tags[0]->description, "");
    EXPECT_FALSE(reverted->changed);
    // The tag was saved as "TG1", so finding it as "tg1" shows the lookup ignores case.
    ASSERT_NE(reverted->FindTag("tg1"), nullptr);
    EXPECT_EQ(group(1).tags[0]->description, "kept");
    // The device stays dirty because the renamed group and the unsaved G3 still carry changes.
    EXPECT_TRUE(device.dirty);

    // A renamed group is read again under its stored name; a group the file lacks goes.
    EXPECT_EQ(RevertGroup(group(1))->name, "G2");
    // G3 was never saved, so reverting it returns nullptr and removes it, leaving two groups.
    EXPECT_EQ(RevertGroup(group(2)), nullptr);
    ASSERT_EQ(device.groups.size(), 2u);
    EXPECT_EQ(group(1).tags[0]->description, "");
}

}  // namespace
}  // namespace kestrel
