// The rules of the point-table views that need no widget: pages, typed cells, batch series,
// copied tags and deleting.
#include <gtest/gtest.h>

#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ui/views/batch_fill.h"
#include "kestrel/ui/views/cell_rules.h"
#include "kestrel/ui/views/grid_columns.h"
#include "kestrel/ui/views/page_set.h"
#include "kestrel/ui/views/tag_clipboard.h"

namespace kestrel {
namespace {

// A device with one group of tags named as given; the device is clean.
struct EditFixture {
    CRSDevice device;
    CRSGroup* group;
    explicit EditFixture(std::initializer_list<const char*> names) {
        // The device owns the group; the cast gives the edit-model group type the tests call.
        group = static_cast<CRSGroup*>(device.AddGroup(device.NewGroup()));
        for (const char* name : names) group->AddTag(group->NewTag())->name = name;
        // Names are set after AddTag, so the index is rebuilt once at the end for FindTag and the
        // duplicate checks.
        group->RebuildNameIndex();
    }
    IBaseTag& Tag(size_t i) { return *group->tags.at(i); }
};

TEST(PageSetTest, CutsTagsIntoPagesAndClampsEveryMove) {
    struct Case {
        size_t tags;
        int size;
        int pages;
        size_t last_rows;
    };
    // Each case is tags, page size, expected pages and rows on the last page: 31 at 30 gives 30
    // and 1, exactly 30 gives one full page, none gives one empty page, and 100000 at 2000 gives
    // fifty full pages.
    for (const Case& c : {Case{31, 30, 2, 1}, Case{30, 30, 1, 30}, Case{0, 30, 1, 0},
                          Case{100000, 2000, 50, 2000}}) {
        CRSGroup group;
        for (size_t i = 0; i < c.tags; ++i) group.AddTag(group.NewTag());
        CPageSet pages(c.size);
        pages.Build(group.tags);
        EXPECT_EQ(pages.PageCount(), c.pages) << c.tags;
        pages.Go(kPageLast);
        EXPECT_TRUE(pages.OnLast());
        EXPECT_EQ(pages.CurrentPage().size(), c.last_rows) << c.tags;
        // An empty group has no last tag to compare.
        if (c.tags > 0) {
            EXPECT_EQ(pages.CurrentPage().back(), group.tags.back().get());
        }
    }
    CRSGroup group;
    for (int i = 0; i < 95; ++i) group.AddTag(group.NewTag());
    CPageSet pages(30);
    pages.Build(group.tags);
    // 95 tags at 30 make pages of 30, 30, 30 and 5; Prev on the first page stays at 0 and a jump
    // to 99 clamps to page 3.
    pages.Go(kPagePrev);
    EXPECT_EQ(pages.Current(), 0);
    pages.Go(kPageJump, 99);
    EXPECT_EQ(pages.Current(), 3);
    // Next on the last page stays there, so the text still reads 4 / 4.
    pages.Go(kPageNext);
    EXPECT_EQ(pages.PositionText(), "4 / 4");
    // A negative jump clamps to 0, and one Next lands on the page that starts with the 31st tag.
    pages.Go(kPageJump, -5);
    EXPECT_EQ(pages.Current(), 0);
    pages.Go(kPageNext);
    EXPECT_EQ(pages.CurrentPage().front(), group.tags[30].get());

    // Refused sizes, zero and negatives included, leave 30 in place; both bounds themselves are
    // accepted.
    for (int size : {29, 10001, 0, -30}) EXPECT_FALSE(pages.SetPageSize(size)) << size;
    EXPECT_EQ(pages.PageSize(), 30);
    for (int size : {30, 10000}) EXPECT_TRUE(pages.SetPageSize(size)) << size;
}

TEST(CellRulesTest, TypedCellsFollowTheirColumnsRules) {
    struct Case {
        int column;
        const char* text;
        CellEdit result;
        const char* shown;  // the cell afterwards
    };
    // A 129-character name, refused like an illegal one.
    const std::string too_long(129, 'x');
    // Each case edits Tag1 in a group of Tag1 and Tag2, and the shown text is read back
    // afterwards, so refused edits show the old value. Address text keeps its leading digits
    // (12abc gives 12), text with no digits changes nothing, and 70000 is refused.
    const Case cases[] = {
        {kEditName, "a.b", CellEdit::kIllegalName, "Tag1"},
        {kEditName, "TAG2", CellEdit::kDuplicateName, "Tag1"},
        {kEditName, "", CellEdit::kIllegalName, "Tag1"},
        {kEditName, too_long.c_str(), CellEdit::kIllegalName, "Tag1"},
        {kEditName, " TAG1 ", CellEdit::kChanged, "TAG1"},  // its own name in other letters
        {kEditActive, "yes", CellEdit::kUnchanged, "YES"},
        {kEditActive, "no", CellEdit::kChanged, "NO"},
        {kEditWritable, "Yes!", CellEdit::kChanged, ""},
        {kEditKind, "数字量", CellEdit::kChanged, "数字量"},
        {kEditKind, "whatever", CellEdit::kUnchanged, "模拟量"},
        {kEditDescription, "typed", CellEdit::kUnchanged, "kept"},
        {kEditItemId, "Channel1.Device1.Tag1", CellEdit::kChanged, "Channel1.Device1.Tag1"},
        {kEditAddress, "12abc", CellEdit::kChanged, "12"},
        {kEditAddress, "abc", CellEdit::kUnchanged, "0"},
        {kEditAddress, "70000", CellEdit::kBadAddress, "0"},
        {kEditBitOffset, "-1", CellEdit::kBadBitOffset, "0"},
        {kEditUnit, "300", CellEdit::kBadUnit, "1"},
        {kEditUnit, "255", CellEdit::kChanged, "255"},
        {kEditFunction, "4", CellEdit::kChanged, "4"},
        {kEditInfo, "x", CellEdit::kUnchanged, "R vt:Native.0 validate:"},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case, so the dirty flag and the names never carry over from the case
        // before.
        EditFixture f({"Tag1", "Tag2"});
        f.Tag(0).description = "kept";
        EXPECT_EQ(ApplyEditCell(*f.group, f.Tag(0), c.column, c.text), c.result)
            << c.column << " " << c.text;
        EXPECT_EQ(EditCellText(f.Tag(0), 1, c.column), c.shown) << c.column << " " << c.text;
        // The device becomes dirty only for kChanged, so an edit to the value already held, such
        // as yes on an active tag, leaves it clean.
        EXPECT_EQ(f.device.dirty, c.result == CellEdit::kChanged) << c.column << " " << c.text;
    }
    EXPECT_STREQ(CellEditMessage(CellEdit::kIllegalName), "名称中包含非法字符");
    EXPECT_STREQ(CellEditMessage(CellEdit::kDuplicateName), "名字重复");
}

TEST(CellRulesTest, ARenameIsSeenByTheNextDuplicateCheck) {
    EditFixture f({"Tag1", "Tag2"});
    // After a rename the new name is found in any case and the old one is gone, so Tag2 can then
    // take Tag1 but not pump.
    ASSERT_EQ(ApplyEditCell(*f.group, f.Tag(0), kEditName, "Pump"), CellEdit::kChanged);
    EXPECT_EQ(f.group->FindTag("PUMP"), &f.Tag(0));
    EXPECT_EQ(f.group->FindTag("Tag1"), nullptr);
    EXPECT_EQ(ApplyEditCell(*f.group, f.Tag(1), kEditName, "pump"), CellEdit::kDuplicateName);
    EXPECT_EQ(ApplyEditCell(*f.group, f.Tag(1), kEditName, "Tag1"), CellEdit::kChanged);
}

TEST(BatchSeriesTest, CountsNumbersAndTrailingDigits) {
    struct Case {
        const char* start;
        int mode;
        double interval;
        bool split;
        std::vector<std::string> next;
    };
    // Cases read start, mode, interval, split digits, then the next two values. Decreasing keeps
    // the digit width (Tag10, Tag09), a name steps by one whatever the interval, 100 down by 2.9
    // steps by 2, and the 22-digit start, past any 64-bit integer, still counts on.
    const Case cases[] = {
        {"Tag1", kStepIncrease, 1.0, true, {"Tag2", "Tag3"}},
        {"9", kStepIncrease, 1.0, false, {"10", "11"}},
        {"Tag007", kStepIncrease, 1.0, true, {"Tag008", "Tag009"}},
        {"Tag10", kStepDecrease, 1.0, true, {"Tag09", "Tag08"}},
        {"Tag1", kStepIncrease, 5.0, true, {"Tag2", "Tag3"}},  // a name counts by one
        {"100", kStepDecrease, 2.9, false, {"98", "96"}},
        {"Pump", kStepIncrease, 1.0, true, {"Pump1", "Pump2"}},
        {"Pump", kStepIncrease, 1.0, false, {"Pump", "Pump"}},
        {"Tag1", kStepSame, 1.0, true, {"Tag1", "Tag1"}},
        {"1234567890123456789012",
         kStepIncrease,
         1.0,
         true,
         {"1234567890123456789013", "1234567890123456789014"}},
    };
    for (const Case& c : cases) {
        CBatchSeries series(c.start, c.mode, c.interval, c.split);
        for (const std::string& want : c.next) EXPECT_EQ(series.Next(), want) << c.start;
    }
}

TEST(TagClipboardTest, PastesCountOnFromTheSourceAndSkipTakenNames) {
    // The lower-case tag009 shows that a taken name is found whatever its case.
    EditFixture f({"Tag007", "tag009", "Pump"});
    IBaseTag& source = f.Tag(0);
    source.item_id = "Plant.Flow";
    source.description = "flow";
    // The flags differ from a new tag's defaults, so the later check can show they are not carried
    // over.
    source.flags = kTagValidated;
    source.modbus.address = 40;
    CTagCopySource copy;
    EXPECT_EQ(copy.Paste(*f.group), nullptr);  // nothing copied yet

    copy.Set(&source);
    CRSTag* first = copy.Paste(*f.group);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "Tag008");
    EXPECT_EQ(first->item_id, "Plant.Flow");
    EXPECT_EQ(first->description, "flow");
    EXPECT_EQ(first->modbus.address, 40);
    EXPECT_EQ(first->flags, kTagActive | kTagWritable);  // flags are not copied
    EXPECT_EQ(copy.Paste(*f.group)->name, "Tag010");     // tag009 is taken
    EXPECT_EQ(f.group->FindTag("TAG010"), f.group->tags.back().get());
    EXPECT_TRUE(f.device.dirty);

    copy.Set(&f.Tag(2));
    // A name without digits gets 1 appended, then 2.
    EXPECT_EQ(copy.Paste(*f.group)->name, "Pump1");
    EXPECT_EQ(copy.Paste(*f.group)->name, "Pump2");
    // Forgetting the source makes Paste return null again.
    copy.Forget(&f.Tag(2));
    EXPECT_EQ(copy.Paste(*f.group), nullptr);
}

TEST(TagClipboardTest, DeleteTakesTheChosenTagsAndTheirNames) {
    EditFixture f({"A", "B", "C", "D"});
    // Two non-adjacent tags go in one call; the rest keep their order and the index drops B.
    EXPECT_EQ(DeleteTags(*f.group, {&f.Tag(1), &f.Tag(3)}), 2u);
    ASSERT_EQ(f.group->tags.size(), 2u);
    EXPECT_EQ(f.Tag(0).name, "A");
    EXPECT_EQ(f.Tag(1).name, "C");
    EXPECT_EQ(f.group->FindTag("b"), nullptr);
    EXPECT_EQ(f.group->FindTag("c"), &f.Tag(1));
    EXPECT_TRUE(f.device.dirty);
}

TEST(RunCellsTest, ShowValueCounterAndModbusInformation) {
    CDbTag tag;
    tag.name = "T";
    // A tag with no value shows Unknow as its kind and empty value and information cells.
    EXPECT_EQ(RunCellText(tag, 1, kRunKind), "Unknow");
    EXPECT_EQ(RunCellText(tag, 1, kRunValue), "");
    EXPECT_EQ(RunCellText(tag, 1, kRunInfo), "");
    tag.value.kind = kValueFloat64;
    tag.value.number.f64 = 1.5;
    // 4000000000 is above the signed 32-bit range, so this checks unsigned formatting.
    tag.update_count = 4000000000u;
    tag.flags |= kTagModbusMapped;
    tag.modbus.address = 7;
    EXPECT_EQ(RunCellText(tag, 1, kRunValue), "1.5000");
    EXPECT_EQ(RunCellText(tag, 1, kRunUpdates), "4000000000");
    EXPECT_EQ(RunCellText(tag, 1, kRunQuality), "64");
    EXPECT_EQ(RunCellText(tag, 1, kRunInfo), "Func:3 Addr:7 Format:1");

    uint32_t count = 0;
    EXPECT_TRUE(ParseUpdateCounter(" 42 ", count));
    EXPECT_EQ(count, 42u);
    // Empty text, letters, trailing junk, a minus sign and 2^32, one past the largest 32-bit
    // value, all fail, and a failure leaves count at 42.
    for (const char* bad : {"", "abc", "12x", "-1", "4294967296"}) {
        EXPECT_FALSE(ParseUpdateCounter(bad, count)) << bad;
    }
    EXPECT_EQ(count, 42u);
}

}  // namespace
}  // namespace kestrel
