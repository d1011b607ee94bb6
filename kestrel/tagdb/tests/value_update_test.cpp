/*
 * Tests ApplyUpdate, which stores a kind, a number or text, a quality word and a time stamp on a
 * run tag, then notifies. Notification gives the tag's HTTP binding a queued copy and calls
 * subscribers, the latter subject to the group's good-only flag. RunTag wires one tag to an HTTP
 * binding with its own pool and to one recording subscription. The remaining tests cover the
 * time-stamp conversion with a device bias, the text helpers for tag information, values and kind
 * names, and the device's bad-quality counter.
 */
#include "kestrel/tagdb/value_update.h"

#include <gtest/gtest.h>

#include "common/tests/scoped_time_zone.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/time_convert.h"
#include "kestrel/tagdb/tx_tag.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {
namespace {

// Zeroes all eight bytes through i64 before setting i32, so the unused bytes are zero, as with
// Value::Int32.
ValueNumber Int32(int32_t v) {
    ValueNumber n{.i64 = 0};
    n.i32 = v;
    return n;
}

// Converts UTC calendar parts to a file time that keeps the milliseconds; a failed conversion
// fails the test.
uint64_t FileTimeOf(TimeParts c) {
    int64_t seconds = 0;
    EXPECT_EQ(UtcPartsToUnix(c, seconds), 0);
    return UnixToFileTime(seconds, static_cast<uint16_t>(c.millisecond));
}

class RecordingSession : public ITagSubscriber {
  public:
    // Records the quality word at each call and checks that the subscription points at the tag
    // being notified.
    void OnTagChanged(CDbTag& tag, TagSubscription& subscription) override {
        EXPECT_EQ(subscription.tag, &tag);
        calls.push_back(tag.quality_word);
    }
    std::vector<uint16_t> calls;
};

// One device, one group, one tag, wired to an HTTP change pool and one subscription.
struct RunTag {
    // The links run both ways: the tag points at its HTTP binding and the binding back at the tag,
    // and the subscription sits in the tag's set.
    RunTag() {
        group = static_cast<CDbGroup*>(device.AddGroup(device.NewGroup()));
        tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
        tx.channel_kind = kTxChannelHttp;
        tx.change_pool = &pool;
        tx.tag = tag;
        tag->http = &tx;
        subscription.session = &session;
        subscription.tag = tag;
        tag->subscriptions.push_back(&subscription);
    }
    // Members are destroyed in reverse order, so the subscription goes before the device that owns
    // the tag. Detaching first keeps the tag's destruction from touching a destroyed subscription.
    ~RunTag() { DetachSubscription(subscription); }
    void Update(uint16_t quality, int32_t value = 1) {
        ApplyUpdate(*tag, kValueInt32, Int32(value), {}, quality, UnixToFileTime(1700000000, 0));
    }

    CDbDevice device;
    CDbGroup* group;
    CDbTag* tag;
    CXObjectPool pool;
    CTxTag tx;
    RecordingSession session;
    TagSubscription subscription;
};

// The class comes from the top two bits of the quality word: 11 is good (0xC0, 0xD8), 00 is bad
// (0x00, 0x1C), and 01 or 10 is uncertain (0x40, 0x80). Every call counts as an update.
TEST(ApplyUpdate, QualityClassFromTheTopTwoBits) {
    struct Case {
        uint16_t quality;
        uint8_t quality_class;
    };
    RunTag run;
    uint32_t updates = 0;
    for (Case c : {Case{0xC0, 0}, Case{0x00, 1}, Case{0x40, 2}, Case{0x80, 2}, Case{0xD8, 0},
                   Case{0x1C, 1}}) {
        run.Update(c.quality);
        EXPECT_EQ(run.tag->value.quality, c.quality_class) << std::hex << c.quality;
        EXPECT_EQ(run.tag->quality_word, c.quality);
        EXPECT_EQ(run.tag->update_count, ++updates);
    }
}

// A text update stores the text; an int64 update stores the number and leaves the text empty,
// whatever text is passed.
TEST(ApplyUpdate, StoresKindAndNumberOrText) {
    RunTag run;
    ApplyUpdate(*run.tag, kValueText, {}, "温度 high", 0xC0, UnixToFileTime(0, 0));
    EXPECT_EQ(run.tag->value.kind, kValueText);
    EXPECT_EQ(run.tag->value.text, "温度 high");
    ValueNumber big{.i64 = 5000000000};
    ApplyUpdate(*run.tag, kValueInt64, big, "ignored", 0xC0, UnixToFileTime(0, 0));
    EXPECT_EQ(run.tag->value.kind, kValueInt64);
    EXPECT_EQ(run.tag->value.number.i64, 5000000000);
    EXPECT_TRUE(run.tag->value.text.empty());
}

// With kGroupGoodOnly set, an uncertain update still queues a copy for the HTTP binding, carrying
// the binding as owner and the quality class, but the subscriber is not called. The good 0xD8
// reaches both. Once the flag is cleared, the bad 0x00 is delivered as well.
TEST(NotifyChanged, GoodOnlyFiltersSubscriptionsButNotTheHttpPool) {
    RunTag run;
    run.group->group_flags |= kGroupGoodOnly;
    run.Update(0x40, 7);
    ASSERT_EQ(run.pool.Count(), 1u);
    const PoolItem* copy = run.pool.Peek(0);
    EXPECT_EQ(copy->kind, kPoolValue);
    EXPECT_EQ(copy->value.owner, &run.tx);
    EXPECT_EQ(copy->value.number.i32, 7);
    EXPECT_EQ(copy->value.quality, kQualityUncertain);
    EXPECT_TRUE(run.session.calls.empty());

    run.Update(0xD8);  // good, local override
    EXPECT_EQ(run.pool.Count(), 2u);
    EXPECT_EQ(run.session.calls, (std::vector<uint16_t>{0xD8}));

    run.group->group_flags &= ~kGroupGoodOnly;
    run.Update(0x00);
    EXPECT_EQ(run.session.calls, (std::vector<uint16_t>{0xD8, 0x00}));
}

// A channel kind other than HTTP, or no binding at all, gives no copy, while the subscriber is
// called both times.
TEST(NotifyChanged, OnlyAnHttpBindingGetsACopy) {
    RunTag run;
    run.tx.channel_kind = 1;
    run.Update(0xC0);
    EXPECT_FALSE(run.pool.HasItems());
    run.tag->http = nullptr;
    run.Update(0xC0);
    EXPECT_FALSE(run.pool.HasItems());
    EXPECT_EQ(run.session.calls.size(), 2u);
}

// A device with correction 0 shows the server's UTC time on the local clock, whatever the zone;
// the correction shifts it by whole minutes.
TEST(ApplyUpdate, TimeStampShowsUtcCalendarShiftedByDeviceBias) {
    struct Case {
        const char* zone;
        TimeParts utc;
        int32_t bias_sec;
        const char* shown;
    };
    const Case cases[] = {
        {kZoneUtc, {2024, 3, 10, 12, 34, 56, 789}, 0, "2024-03-10 12:34:56 789"},
        {kZoneUtc, {2024, 3, 10, 12, 34, 56, 789}, 480 * 60, "2024-03-10 20:34:56 789"},
        {kZoneNewYork, {2024, 7, 1, 12, 0, 0, 1}, 0, "2024-07-01 12:00:00 001"},
        {kZoneNewYork, {2024, 1, 15, 23, 30, 0, 0}, -90 * 60, "2024-01-15 22:00:00 000"},
        {kZoneBerlin, {2024, 10, 27, 4, 0, 0, 500}, 60, "2024-10-27 04:01:00 500"},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        RunTag run;
        run.device.time_bias_sec = c.bias_sec;
        ApplyUpdate(*run.tag, kValueInt32, Int32(1), {}, 0xC0, FileTimeOf(c.utc));
        EXPECT_EQ(TimeStampText(run.tag->value.time_sec, run.tag->value.time_ms), c.shown)
            << c.zone;
    }
}

// A file time too large to split gives 0 seconds and 0 ms, with no bias added. A date before 1900
// gives 0 seconds plus the 3600-second bias, and keeps its 250 ms.
TEST(ApplyUpdate, UnsplittableAndPre1900TimeStamps) {
    ScopedTimeZone zone(kZoneUtc);
    RunTag run;
    run.device.time_bias_sec = 3600;
    ApplyUpdate(*run.tag, kValueInt32, Int32(1), {}, 0xC0, 1ULL << 63);
    EXPECT_EQ(run.tag->value.time_sec, 0);
    EXPECT_EQ(run.tag->value.time_ms, 0);
    ApplyUpdate(*run.tag, kValueInt32, Int32(1), {}, 0xC0,
                FileTimeOf({1899, 12, 31, 0, 0, 0, 250}));
    EXPECT_EQ(run.tag->value.time_sec, 3600);
    EXPECT_EQ(run.tag->value.time_ms, 250);
}

// Rights 1, 2 and 3 show R, W and R/W, and 7 shows R. "YES" appears only with kTagValidated, and
// "Path:" only when the access path is not empty.
TEST(TagInformationText, AccessWordTypeNameValidatedAndPath) {
    struct Case {
        uint16_t rights;
        uint16_t type;
        int32_t flags;
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {1, 0, kTagActive, "", "R vt:Native.0 validate:"},
        {2, 5, kTagValidated, "", "W vt:Double validate:YES"},
        {3, 0x2003, kTagValidated | kTagActive, "Area,1",
         "R/W vt:Long Array validate:YES Path:Area,1"},
        {7, 8, 0, "p", "R vt:String validate: Path:p"},
    };
    for (const Case& c : cases) {
        CRSTag tag;
        tag.access_rights = c.rights;
        tag.requested_type = c.type;
        tag.flags = c.flags;
        tag.access_path = c.path;
        EXPECT_EQ(TagInformationText(tag), c.shown);
    }
}

// Reals show four decimals, so the float 0.1 widened to a double still shows 0.1000. The none and
// bytes kinds show nothing, even when they hold text.
TEST(ValueText, FormsAndKindNames) {
    struct Case {
        uint8_t kind;
        ValueNumber number;
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {kValueInt32, Int32(-7), "", "-7"},
        {kValueFloat64, {.f64 = 1.5}, "", "1.5000"},
        {kValueFloat64, {.f64 = static_cast<double>(0.1f)}, "", "0.1000"},
        {kValueText, {}, "abc", "abc"},
        {kValueInt64, {.i64 = 5000000000}, "", "5000000000"},
        {kValueNone, {}, "x", ""},
        {kValueBytes, {}, "x", ""},
    };
    for (const Case& c : cases) {
        Value value;
        value.kind = c.kind;
        value.number = c.number;
        value.text = c.text;
        EXPECT_EQ(ValueText(value), c.shown);
    }
    EXPECT_EQ(ValueText(TagValue{}), "");

    EXPECT_STREQ(ValueKindName(1), "整型");
    EXPECT_STREQ(ValueKindName(2), "实型");
    EXPECT_STREQ(ValueKindName(3), "字符串");
    // Kind 6 (int64) gets the same "Unknow" name as a value of no kind.
    EXPECT_STREQ(ValueKindName(6), "Unknow");
    EXPECT_STREQ(ValueKindName(TagValue{}.kind), "Unknow");
    EXPECT_STREQ(PointKindName(1), "模拟量");
    EXPECT_STREQ(PointKindName(2), "数字量");
    EXPECT_STREQ(PointKindName(5), "字符量");
    // Point kind 3 has no name and gives an empty string.
    EXPECT_STREQ(PointKindName(3), "");
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// The device's count of bad-quality tags follows each change of class, without a sweep; a
// recount at the start of the links finds the same.
TEST(BadQualityCount, FollowsEachChangeOfClassAndAgreesWithARecount) {
    // CountBadQuality recounts from the tags, and ApplyUpdate adjusts the count only when a tag's
    // class moves to or from bad.
    CDb db("/tmp");
    auto owned = std::make_unique<CDbDevice>();
    owned->name = "BadQualityCountDevice";
    CDbDevice* device = db.AddDevice(std::move(owned));
    auto* group = device->AddGroup(device->NewGroup());
    CDbTag* tags[3];
    for (CDbTag*& t : tags) t = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
    db.CountBadQuality();
    const auto& bad = device->metrics->bad_quality_tags;
    EXPECT_EQ(bad.load(), 0);
    const ValueNumber n{.i32 = 1};
    // The quality words 0x00, 0x04 and 0x18 have top bits 00, so they are bad, and 0x40 is
    // uncertain, so it does not count. A second bad update on an already bad tag leaves the count
    // at 1.
    const struct {
        int tag;
        uint16_t quality_word;
        int64_t expect;
    } steps[] = {
        {0, 0x00, 1},  // bad
        {0, 0x00, 1},  // bad again: no change of class
        {1, 0x04, 2},  // bad (configuration error)
        {0, 0xC0, 1},  // good
        {2, 0x40, 1},  // uncertain is not bad
        {1, 0xC0, 0}, {2, 0x18, 1},
    };
    for (const auto& s : steps) {
        ApplyUpdate(*tags[s.tag], kValueInt32, n, {}, s.quality_word, 0);
        EXPECT_EQ(bad.load(), s.expect) << "tag " << s.tag << " quality " << s.quality_word;
    }
    // After the steps only tag 2 is bad, so the recount agrees with the running count.
    db.CountBadQuality();
    EXPECT_EQ(bad.load(), 1);
}

}  // namespace
}  // namespace kestrel
