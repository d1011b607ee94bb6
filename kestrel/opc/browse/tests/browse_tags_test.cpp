// Browsed leaves becoming tags, and a group's tags checked against the server.
#include "kestrel/opc/browse/browse_tags.h"

#include "kestrel/opc/browse/tests/browse_fixture.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel::testing {
namespace {

TEST(TagNameFromBrowse, ReplacesAsciiPunctuationAndTrims) {
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"Channel1.Device 1.Tag-1", "Channel1_Device_1_Tag_1"},
        {"a!\"#$%&'()*+,-./b", "a_______________b"},
        {"0:;<=>?@9[\\]^_`z{|}~", "0_______9______z____"},
        {"\tPump\n", "Pump"},
        {"温度.A", "温度_A"},  // bytes of other characters are left alone
        {"", ""},
    };
    // ASCII punctuation becomes '_', surrounding whitespace is trimmed, letters, digits and '_'
    // stay, and non-ASCII bytes pass unchanged.
    for (const Case& c : cases) EXPECT_EQ(TagNameFromBrowse(c.text), c.name) << c.text;
}

class BrowseTagsTest : public BrowseFixture {
  protected:
    void SetUp() override {
        BrowseFixture::SetUp();
        device_.manager = &manager_;
        // The group is owned by the device; group_ keeps a plain pointer to it.
        group_ = static_cast<CRSGroup*>(device_.AddGroup(std::make_unique<CRSGroup>()));
        group_->name = "G1";
    }
    CRSTag& Tag(size_t i) { return static_cast<CRSTag&>(*group_->tags[i]); }

    CRSManager manager_{"/nonexistent"};
    CRSDevice device_;
    CRSGroup* group_ = nullptr;
};

TEST_F(BrowseTagsTest, LeavesBecomeTagsOnceByName) {
    auto existing = std::make_unique<CRSTag>();
    existing->name = "Plant_Status";
    group_->AddTag(std::move(existing));
    // The name index is rebuilt so the duplicate check and FindTag see the tag added directly.
    group_->RebuildNameIndex();

    CFXBranch root;
    CFXLeaf& setpoint = *root.AddLeaf("Setpoint");
    setpoint.item_id = "Plant.Setpoint";
    setpoint.validated = 1;
    setpoint.data_type = VT_R8;
    setpoint.access_rights = 3;
    setpoint.access_paths = {"Line1", "Line2"};
    CFXLeaf& status = *root.AddLeaf("Status");  // its name is taken, in another case
    status.item_id = "PLANT.status";
    CFXLeaf& counter = *root.AddLeaf("Counter");
    counter.item_id = "Plant.Counter";
    counter.data_type = VT_I4;
    CFXLeaf& unresolved = *root.AddLeaf("Text");  // no item id: no name
    CFXLeaf& twice = *root.AddLeaf("Again");      // same item id as an earlier leaf
    twice.item_id = "Plant.Setpoint";

    // With true the tag name comes from the item id: Setpoint and Counter are added, PLANT_status
    // clashes with Plant_Status regardless of case, Text has no id, and Again repeats
    // Plant_Setpoint.
    const size_t added =
        add_leaves_as_tags(*group_, {&setpoint, &status, &counter, &unresolved, &twice}, true);
    EXPECT_EQ(added, 2u);
    ASSERT_EQ(group_->tags.size(), 3u);
    const CRSTag& a = Tag(1);
    EXPECT_EQ(a.name, "Plant_Setpoint");
    EXPECT_EQ(a.item_id, "Plant.Setpoint");
    // A validated leaf with access rights 3 gives an active, writable, validated tag that takes
    // the first access path.
    EXPECT_EQ(a.flags, kTagActive | kTagWritable | kTagValidated);
    EXPECT_EQ(a.requested_type, VT_R8);
    EXPECT_EQ(a.access_rights, 3);
    EXPECT_EQ(a.access_path, "Line1");
    EXPECT_EQ(a.point_kind, 1);
    const CRSTag& b = Tag(2);
    EXPECT_EQ(b.name, "Plant_Counter");
    EXPECT_EQ(b.flags & kTagValidated, 0);
    // point_kind is 1 for the real Setpoint and 2 for the integer Counter.
    EXPECT_EQ(b.point_kind, 2);
    // The name index is updated by the add and found here with a lower-case name.
    EXPECT_EQ(group_->FindTag("plant_counter"), &b);
    EXPECT_TRUE(device_.dirty);
    // Adding tags marks the device dirty and the manager modified.
    EXPECT_TRUE(manager_.modified);

    // By browse name: "Text" and "Again" are new, the others are there.
    EXPECT_EQ(add_leaves_as_tags(*group_, {&setpoint, &counter, &unresolved, &twice}, false), 4u);
    EXPECT_EQ(Tag(3).name, "Setpoint");
    EXPECT_EQ(Tag(5).name, "Text");
    EXPECT_EQ(Tag(5).point_kind, 2);  // VT_EMPTY counts as an integer
}

TEST_F(BrowseTagsTest, ValidateTagsSetsAndClearsTheFlag) {
    StartSim(kBrowsePlantXml);
    Sim().RefuseItem("Plant.Status");
    const std::pair<const char*, const char*> tags[] = {
        {"Setpoint", "Plant.Setpoint"}, {"Status", "Plant.Status"}, {"Free", ""}};
    for (const auto& [name, id] : tags) {
        auto tag = std::make_unique<CRSTag>();
        tag->name = name;
        tag->item_id = id;
        tag->flags |= kTagValidated;
        tag->requested_type = VT_I2;
        group_->AddTag(std::move(tag));
    }
    MakeLinker();
    StubProgress progress;
    std::vector<CRSTag*> page;
    for (size_t i = 0; i < group_->tags.size(); ++i) page.push_back(&Tag(i));
    // Not connected yet: validate_tags connects.
    EXPECT_EQ(validate_tags(*group_, page, *linker_, &progress), 1u);
    EXPECT_TRUE(linker_->connected());
    EXPECT_EQ(Tag(0).flags & kTagValidated, kTagValidated);
    // The data type and access rights are taken from the server, replacing the VT_I2 set above.
    EXPECT_EQ(Tag(0).requested_type, VT_R8);
    EXPECT_EQ(Tag(0).access_rights, 3);
    EXPECT_EQ(Tag(1).flags & kTagValidated, 0);
    // A refused tag loses its flag and has its type and rights reset to 0.
    EXPECT_EQ(Tag(1).requested_type, 0);
    EXPECT_EQ(Tag(1).access_rights, 0);
    EXPECT_EQ(Tag(2).flags & kTagValidated, 0);
    EXPECT_EQ(Tag(2).requested_type, VT_I2);  // without an item id only the flag goes
    EXPECT_THAT(progress.lines(),
                ::testing::ElementsAre("Validate tags....", "Validate tags:1 completed."));
    // The progress display is shown once and hidden once.
    EXPECT_THAT(progress.shown(), ::testing::ElementsAre(true, false));
    // Validation marks the device dirty.
    EXPECT_TRUE(device_.dirty);
}

}  // namespace
}  // namespace kestrel::testing
