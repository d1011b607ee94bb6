/*
 * Builds small run models (CDb with devices, groups and tags) and edit models (CRSManager,
 * CRSDevice, CRSGroup, CRSTag), then checks one rule per test. The covered rules are: the index
 * table grows in steps of 10000 with dense tag indices; full-name lookups ignore case;
 * subscriptions lose their tag when the index is cleared or the tag is destroyed; only enabled
 * devices get links; retired devices expire after 60 seconds; default names take the first free
 * number; and copying settings keeps identity fields. The helpers go through the models' own
 * New/Add calls, and every run-model test calls BuildIndex before it looks a tag up.
 */
#include <gtest/gtest.h>

#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

// Returns the pointer the device hands back from AddGroup, so the test keeps addressing the stored
// group.
CDbGroup* AddDbGroup(CDbDevice& device, const std::string& name) {
    auto* group = static_cast<CDbGroup*>(device.AddGroup(device.NewGroup()));
    group->name = name;
    return group;
}

CDbTag* AddDbTag(IBaseGroup& group, const std::string& name) {
    auto* tag = static_cast<CDbTag*>(group.AddTag(group.NewTag()));
    tag->name = name;
    return tag;
}

// The flag defaults to 3. The link test passes kDeviceEnabled or 0 instead, to choose which
// devices get a link.
CDbDevice* AddDbDevice(CDb& db, const std::string& name, int32_t flag = 3) {
    auto device = std::make_unique<CDbDevice>();
    device->name = name;
    device->flag = flag;
    return db.AddDevice(std::move(device));
}

// The capacity is a whole step of 10000 above the tag count. With 0 tags it is still 10000, and
// with exactly 10000 tags it is 20000, so the table keeps at least one free place. Each tag's
// index equals its position in the group, and TagAt gives null one past the last tag and at -1.
TEST(CDbIndex, TableGrowsInStepsOf10000AndIndicesStayDense) {
    struct Case {
        size_t tags;
        size_t capacity;
    };
    for (Case c : {Case{0, 10000}, Case{9999, 10000}, Case{10000, 20000}, Case{25000, 30000}}) {
        SCOPED_TRACE(c.tags);
        CDb db("/p");
        CDbGroup* group = AddDbGroup(*AddDbDevice(db, "Dev1"), "G");
        for (size_t i = 0; i < c.tags; ++i) AddDbTag(*group, "T" + std::to_string(i));
        db.BuildIndex();
        EXPECT_EQ(db.TagCount(), c.tags);
        EXPECT_EQ(db.TableCapacity(), c.capacity);
        for (size_t i = 0; i < c.tags; ++i) {
            ASSERT_EQ(db.TagAt(static_cast<int32_t>(i)), group->tags[i].get());
            ASSERT_EQ(db.TagAt(static_cast<int32_t>(i))->index, static_cast<int32_t>(i));
        }
        EXPECT_EQ(db.TagAt(static_cast<int32_t>(c.tags)), nullptr);
        EXPECT_EQ(db.TagAt(-1), nullptr);
    }
}

// FindTag takes the full "db.device.group.tag" form and ignores case. The same group and tag names
// under Dev2 resolve to Dev2's tag. "A" and "a" collide, and the one added first is found. A name
// without the leading "db." finds nothing.
TEST(CDbIndex, FindTagIgnoresCaseAndFirstTagWinsADuplicateName) {
    CDb db("/p");
    CDbDevice* dev1 = AddDbDevice(db, "Dev1");
    CDbGroup* g1 = AddDbGroup(*dev1, "Group1");
    CDbTag* tag1 = AddDbTag(*g1, "Tag1");
    CDbTag* upper = AddDbTag(*g1, "A");
    CDbTag* lower = AddDbTag(*g1, "a");
    CDbTag* other = AddDbTag(*AddDbGroup(*AddDbDevice(db, "Dev2"), "Group1"), "Tag1");
    db.BuildIndex();

    EXPECT_EQ(db.FindTag("DB.Dev1.Group1.TAG1"), tag1);
    EXPECT_EQ(db.FindTag("db.dev2.group1.tag1"), other);
    EXPECT_EQ(db.FindTag("db.dev1.group1.a"), upper);
    EXPECT_EQ(lower->index, 2);  // the loser of the name still has its place in the table
    EXPECT_EQ(db.TagAt(2), lower);
    EXPECT_EQ(db.FindTag("db.dev1.group1.b"), nullptr);
    EXPECT_EQ(db.FindTag("dev1.group1.tag1"), nullptr);
    // FullTagName lowercases each part and joins them after the "db" prefix.
    EXPECT_EQ(FullTagName("Dev1", "Group1", "Tag1"), "db.dev1.group1.tag1");
}

TEST(CDbIndex, ClearIndexDetachesSubscriptions) {
    CDb db("/p");
    CDbTag* tag = AddDbTag(*AddDbGroup(*AddDbDevice(db, "D"), "G"), "T");
    db.BuildIndex();
    // The subscription is linked by hand, not with AttachSubscription; its slot stays 0, which is
    // its place as the only entry of the set.
    TagSubscription subscription{nullptr, tag};
    tag->subscriptions.push_back(&subscription);

    // Clearing unlinks both sides: the subscription forgets the tag, the tag's set empties, and
    // lookups fail until BuildIndex runs again.
    db.ClearIndex();
    EXPECT_EQ(subscription.tag, nullptr);
    EXPECT_TRUE(tag->subscriptions.empty());
    EXPECT_EQ(db.FindTag("db.d.g.t"), nullptr);
    EXPECT_EQ(db.TagAt(0), nullptr);
    db.BuildIndex();
    EXPECT_EQ(db.FindTag("db.d.g.t"), tag);
}

// Removing b from {a, b, c} leaves {a, c}, whether c moves down a place or is moved into b's slot.
TEST(CDbIndex, SubscriptionsFollowTheirTag) {
    CDb db("/p");
    CDbGroup* group = AddDbGroup(*AddDbDevice(db, "D"), "G");
    CDbTag* tag = AddDbTag(*group, "T");
    TagSubscription a, b, c;
    for (TagSubscription* s : {&a, &b, &c}) AttachSubscription(*tag, *s);
    DetachSubscription(b);  // from the middle: the others stay
    EXPECT_EQ(b.tag, nullptr);
    EXPECT_EQ(tag->subscriptions, (std::vector<TagSubscription*>{&a, &c}));
    // Harmless because b.tag is already null, and DetachSubscription does nothing for a
    // subscription without a tag.
    DetachSubscription(b);  // a second detach is harmless
    // A tag that goes leaves its subscriptions without a tag.
    group->tags.clear();
    EXPECT_EQ(a.tag, nullptr);
    EXPECT_EQ(c.tag, nullptr);
}

// Records each stop call in a log shared with the test, and reports every wait as finished; it
// offers no write queue.
class FakeLink : public IDeviceLink {
  public:
    explicit FakeLink(std::vector<std::string>* log) : log_(log) {}
    void SignalStop() override { log_->push_back("stop"); }
    bool WaitStopped(int timeout_ms) override {
        log_->push_back("wait " + std::to_string(timeout_ms));
        return true;
    }
    IWriteQueue* write_queue() override { return nullptr; }

  private:
    std::vector<std::string>* log_;
};

// The factory is called only for the device with kDeviceEnabled, and the one with flag 0 gets no
// link. SignalStop must come before WaitStopped, as the log order shows. The wait passes 30000 ms,
// and afterwards the link is released and the device no longer runs.
TEST(CDbLinks, OnlyEnabledDevicesRunAndAreStoppedWithThe30SecondWait) {
    CDb db("/p");
    CDbDevice* on = AddDbDevice(db, "On", kDeviceEnabled);
    CDbDevice* off = AddDbDevice(db, "Off", 0);
    std::vector<std::string> log;
    db.SetLinkFactory([&log](CDbDevice&) -> std::unique_ptr<IDeviceLink> {
        return std::make_unique<FakeLink>(&log);
    });

    db.StartLinks();
    EXPECT_TRUE(on->running());
    EXPECT_NE(on->link(), nullptr);
    EXPECT_FALSE(off->running());
    EXPECT_EQ(off->link(), nullptr);

    db.SignalStop();
    db.WaitStopped();
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "wait 30000"}));
    EXPECT_FALSE(on->running());
    EXPECT_EQ(on->link(), nullptr);
}

// A device is deleted once the time reaches 60 seconds after its retirement. A, retired at 100,
// stays at 159 and goes at 160; B, retired at 130, goes at 190. ExpireRetired returns how many it
// deleted.
TEST(CDbRetire, RetiredDevicesAreDeletedAfter60Seconds) {
    CDb db("/p");
    AddDbDevice(db, "A");
    db.RetireAll(100);
    AddDbDevice(db, "B");
    db.RetireAll(130);
    EXPECT_TRUE(db.devices.empty());
    ASSERT_EQ(db.retired.size(), 2u);

    EXPECT_EQ(db.ExpireRetired(159), 0u);
    EXPECT_EQ(db.ExpireRetired(160), 1u);
    ASSERT_EQ(db.retired.size(), 1u);
    EXPECT_EQ(db.retired[0]->name, "B");
    EXPECT_EQ(db.ExpireRetired(189), 0u);
    EXPECT_EQ(db.ExpireRetired(190), 1u);
    EXPECT_TRUE(db.retired.empty());
}

// Names are compared without case, so "tag2" takes 2 and "TAG2" alone leaves 1 free. "Tag01" and
// "Tag2x" do not take 2, and a number too long for an integer blocks nothing.
TEST(DefaultNames, FirstFreeNumberComparedWithoutCase) {
    struct Case {
        std::vector<std::string> existing;
        std::string tag_name;
    };
    const Case cases[] = {
        {{}, "Tag1"},
        {{"Tag1", "tag2"}, "Tag3"},
        {{"TAG2"}, "Tag1"},
        {{"Tag1", "Tag01", "Tag2x", "Tag3"}, "Tag2"},
        {{"Tag1", "Tag2", "Tag99999999999999999999999"}, "Tag3"},
    };
    for (const Case& c : cases) {
        CRSGroup group;
        CRSDevice device;
        for (const std::string& name : c.existing) {
            // Each group name is "Group" plus the tag name's suffix ("TAG2" gives "Group2"), so
            // the same table also checks NewGroupName on the device.
            group.AddTag(group.NewTag())->name = name;
            device.AddGroup(device.NewGroup())->name = "Group" + name.substr(3);
        }
        EXPECT_EQ(group.NewTagName(), c.tag_name);
        EXPECT_EQ(device.NewGroupName(), "Group" + c.tag_name.substr(3));
    }
}

// "/proj/os1" and "/proj/OS2/" take 1 and 2, despite the case and the trailing slash. Both os3
// directories are not directly under "/proj/", so 3 is still free.
TEST(CRSManager, NewDeviceNameSkipsDirectoriesOfOtherDevices) {
    CRSManager manager("/proj/");
    for (const char* dir : {"/proj/os1", "/proj/OS2/", "/elsewhere/os3", "/proj/sub/os3"}) {
        auto device = std::make_unique<CRSDevice>();
        device->directory = dir;
        manager.AddDevice(std::move(device));
    }
    EXPECT_EQ(manager.NewDeviceName(), "os3");
}

// Device lookups by name and by GUID ignore case. A device turning dirty marks the manager both
// modified and needing apply.
TEST(CRSManager, LookupsDirtyFlagAndRemoval) {
    CRSManager manager("/proj");
    auto device = std::make_unique<CRSDevice>();
    device->name = "Boiler";
    device->guid = "0A1B2C3D-0000-0000-0000-000000000001";
    CRSDevice* boiler = manager.AddDevice(std::move(device));

    EXPECT_EQ(manager.FindDeviceByName("BOILER"), boiler);
    EXPECT_EQ(manager.FindDeviceByGuid("0a1b2c3d-0000-0000-0000-000000000001"), boiler);
    EXPECT_EQ(manager.FindDeviceByName("Turbine"), nullptr);
    EXPECT_FALSE(manager.modified);

    boiler->SetDirty(true);
    EXPECT_TRUE(boiler->dirty);
    EXPECT_TRUE(manager.modified);
    EXPECT_TRUE(manager.needs_apply);

    // The flags are reset first, so the assertions below see what RemoveDevice itself sets.
    manager.modified = manager.needs_apply = false;
    manager.RemoveDevice(boiler);
    EXPECT_TRUE(manager.devices.empty());
    EXPECT_TRUE(manager.modified && manager.needs_apply);
}

// FindTag works from the index that RebuildNameIndex builds. Of "Pump" and "PUMP", the first added
// is found, and Clear empties both the tags and the index.
TEST(CRSGroup, NameIndexFindsTagsWithoutCaseUntilCleared) {
    CRSGroup group;
    IBaseTag* pump = group.AddTag(group.NewTag());
    pump->name = "Pump";
    group.AddTag(group.NewTag())->name = "PUMP";
    group.RebuildNameIndex();
    EXPECT_EQ(group.FindTag("pUMP"), pump);
    EXPECT_EQ(group.FindTag("Valve"), nullptr);
    group.Clear();
    EXPECT_TRUE(group.tags.empty());
    EXPECT_EQ(group.FindTag("pump"), nullptr);
}

// CopySettingsFrom copies connection settings such as the node, the DA program id, the fault
// timeout and the time-zone correction, but keeps the target's name, GUID, path and attributes.
// CopyTagSettings copies the item id, the point kind and the Modbus address, keeps the name and
// leaves ext_a empty. It sets the flags to kTagActive | kTagWritable even though the source's
// flags are 0.
TEST(CopySettings, DeviceAndTagKeepTheirIdentity) {
    CRSDevice from;
    from.name = "New";
    from.guid = "G-new";
    from.path = "new";
    from.attrs = {{1, "x"}};
    from.node = "host";
    from.da_progid = "Sim.DA";
    from.fault_timeout = 42;
    from.tz_correction = 480;
    CRSDevice to;
    to.name = "Old";
    to.guid = "G-old";
    to.path = "old";
    to.CopySettingsFrom(from);
    EXPECT_EQ(to.node, "host");
    EXPECT_EQ(to.da_progid, "Sim.DA");
    EXPECT_EQ(to.fault_timeout, 42);
    EXPECT_EQ(to.tz_correction, 480);
    EXPECT_EQ(to.name, "Old");
    EXPECT_EQ(to.guid, "G-old");
    EXPECT_EQ(to.path, "old");
    EXPECT_TRUE(to.attrs.empty());

    CRSTag source;
    source.name = "S";
    source.flags = 0;
    source.item_id = "Channel1.Device1.Tag1";
    source.point_kind = 2;
    source.modbus.address = 40;
    source.ext_a = "ext";
    CRSTag target;
    target.name = "T";
    CopyTagSettings(target, source);
    EXPECT_EQ(target.item_id, "Channel1.Device1.Tag1");
    EXPECT_EQ(target.point_kind, 2);
    EXPECT_EQ(target.modbus.address, 40);
    EXPECT_EQ(target.name, "T");
    EXPECT_EQ(target.flags, kTagActive | kTagWritable);
    EXPECT_TRUE(target.ext_a.empty());
}

}  // namespace
}  // namespace kestrel
