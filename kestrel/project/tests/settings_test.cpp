/*
 * Tests three persisted settings: the application file kestrel.xml (CAppSettings), the recent-view
 * file xorecent.xml (CRecentSettings) and the binary column-width file hmi.edi. For the XML
 * settings, Encode and Decode convert text, and Load and Save wrap them with file access. A
 * missing file gives -1 and an unusable one -2 with a log record, and bad or empty attributes keep
 * the values already held. The column-width tests build expected bytes with test::Bytes and check
 * that entries are matched to devices by name, ignoring case, and that entries of devices not in
 * the models are kept.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/platform/secret_store.h"
#include "kestrel/core/log.h"
#include "kestrel/project/app_settings.h"
#include "kestrel/project/column_widths.h"
#include "kestrel/project/recent_settings.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

TEST(AppSettings, WrittenFormAndReadRules) {
    CAppSettings s;
    s.rm_port = 9300;
    // The declaration says GB2312 and ends with a space before CR LF, and time is the value passed
    // to Encode.
    EXPECT_EQ(s.Encode(1700000000),
              "<?xml version=\"1.0\" encoding=\"GB2312\"?> \r\n<root time=\"1700000000\">\r\n"
              "<rmservo port=\"9300\"/>\r\n</root>\r\n");

    const struct {
        const char* text;
        int result;
        int32_t port;
    } cases[] = {
        {"<root time=\"1\"><rmservo port=\"7000\"/></root>", 0, 7000},
        {"<root><rmservo port=\"\"/></root>", 0, 1234},  // empty keeps the value
        {"<root><other/></root>", 0, 1234},
        {"<root><rmservo port=\"12ab\"/></root>", 0, 12},
        {"<root><rmservo", -2, 1234},
    };
    for (const auto& c : cases) {
        CAppSettings r;
        r.rm_port = 1234;
        EXPECT_EQ(r.Decode(c.text), c.result) << c.text;
        EXPECT_EQ(r.rm_port, c.port) << c.text;
    }
}

TEST(AppSettings, FileRoundTrip) {
    test::TempDir dir;
    CAppSettings s;
    // Nothing to read: -1 and the default port.
    EXPECT_EQ(s.Load(dir.path()), -1);
    EXPECT_EQ(s.rm_port, CAppSettings::kDefaultRmPort);
    s.rm_port = 9555;
    s.changed = true;
    ASSERT_EQ(s.Save(dir.path()), 0);
    // A successful save clears changed.
    EXPECT_FALSE(s.changed);
    CAppSettings t;
    ASSERT_EQ(t.Load(dir.path()), 0);
    EXPECT_EQ(t.rm_port, 9555);
    EXPECT_EQ(t.language_id, "");

    // The language choice is kept only when set, so the default file stays two elements long.
    EXPECT_EQ(s.Encode(7),
              std::string("<?xml version=\"1.0\" encoding=\"GB2312\"?> \r\n"
                          "<root time=\"7\">\r\n<rmservo port=\"9555\"/>\r\n</root>\r\n"));
    s.language_id = "ru";
    ASSERT_EQ(s.Save(dir.path()), 0);
    ASSERT_EQ(t.Load(dir.path()), 0);
    EXPECT_EQ(t.language_id, "ru");
}

// Only a missing file (-1) gets the defaults written; a file that is there but damaged or
// cannot be read (-2, logged) is the user's and must not be replaced.
TEST(AppSettings, UnusableFileIsReportedApartFromAMissingOne) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        int result;
    } cases[] = {
        {"missing", [](const std::string&) {}, -1},
        {"cut short",
         [](const std::string& path) { test::WriteFile(path, "<root><rmservo port=\"1\""); }, -2},
        {"directory", [](const std::string& path) { std::filesystem::create_directory(path); }, -2},
        {"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0644); }, -2},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        c.make(dir / "kestrel.xml");
        GeneralLogQueue().TakeAll();
        CAppSettings s;
        EXPECT_EQ(s.Load(dir.path()), c.result) << c.what;
        EXPECT_EQ(s.rm_port, CAppSettings::kDefaultRmPort);
        const auto logged = GeneralLogQueue().TakeAll();
        // A missing file is normal and logs nothing. Each unusable file logs exactly one record.
        EXPECT_EQ(logged.size(), c.result == -1 ? 0u : 1u) << c.what;
    }
}

TEST(AppSettings, UpdateClientElement) {
    CAppSettings s;
    ASSERT_EQ(s.Decode("<root><update host=\"upd.local\" port=\"7\" probe_port=\"\" user=\"\" "
                       "key=\"\" iv=\"00\" disguise=\"1,2\"/></root>"),
              0);
    EXPECT_EQ(s.update.host, "upd.local");
    EXPECT_EQ(s.update.port, 7);
    EXPECT_EQ(s.update.probe_port, UpdateSettings::kDefaultProbePort);  // empty keeps
    EXPECT_EQ(s.update.user, "");                          // an empty user is a choice: no login
    EXPECT_EQ(s.update.key, UpdateSettings::kDefaultKey);  // an empty key keeps the default
    EXPECT_EQ(s.update.iv, "00");                          // checked when the client starts
    EXPECT_EQ(s.update.disguise, "1,2");

    // Without a host the element is left out unless the file had one.
    CAppSettings fresh;
    // A fresh object has no host, so no update element is written.
    EXPECT_EQ(fresh.Encode(1).find("<update"), std::string::npos);
    CAppSettings listed;
    ASSERT_EQ(listed.Decode("<root><update/></root>"), 0);
    // An empty update element read from a file is written back in full, with its default values.
    EXPECT_NE(listed.Encode(1).find("<update host=\"\" port=\"20081\" probe_port=\"20080\" "
                                    "user=\"guest\" psw=\"\" key=\"mq4471.fernbox.k\""),
              std::string::npos);
}

TEST(AppSettings, UpdatePasswordIsStoredProtected) {
    test::TempDir dir;
    test::UseSecretKeyIn(dir);
    test::WriteFile(dir / "kestrel.xml",
                    "<root><update host=\"127.0.0.1\" psw=\"typed-by-hand\"/></root>");
    CAppSettings s;
    ASSERT_EQ(s.Load(dir.path()), 0);
    // Read as written. The protected form only reaches the file on the save that follows.
    EXPECT_EQ(s.update.password, "typed-by-hand");  // no machine key yet: plain until saved
    ASSERT_EQ(s.Save(dir.path()), 0);
    EXPECT_EQ(test::ReadFile(dir / "kestrel.xml").find("typed-by-hand"), std::string::npos);
    CAppSettings t;
    ASSERT_EQ(t.Load(dir.path()), 0);
    EXPECT_TRUE(platform::IsProtectedSecret(t.update.password));
    std::string plain;
    ASSERT_EQ(platform::UnprotectSecret(t.update.password, plain), platform::kSecretOk);
    EXPECT_EQ(plain, "typed-by-hand");
}

// io_maxtags is clamped to 30..10000, and non-numbers and negatives become 30. An empty attribute
// keeps 2000, while 40 passes untouched for tx_maxtags.
TEST(RecentSettings, PageSizesAreClampedAndEmptyKeepsThePrevious) {
    const struct {
        const char* attr;
        int32_t expected;
    } cases[] = {{"10", 30}, {"50000", 10000}, {"abc", 30}, {"500", 500}, {"", 2000}, {"-5", 30}};
    for (const auto& c : cases) {
        CRecentSettings r;
        const std::string text = std::string("<root time=\"1\"><grid_page io_maxtags=\"") + c.attr +
                                 "\" tx_maxtags=\"40\"/></root>";
        ASSERT_EQ(r.Decode(text), 0);
        EXPECT_EQ(r.io_maxtags, c.expected) << c.attr;
        EXPECT_EQ(r.tx_maxtags, 40);
        EXPECT_EQ(r.yw_maxtags, 2000);  // missing attribute: kept
    }
}

TEST(RecentSettings, ElementsAreSearchedForwardInOrder) {
    test::TempDir dir;
    CRecentSettings none;
    none.Load(dir.path());
    // No file leaves loaded false and every default in place.
    EXPECT_FALSE(none.loaded);
    EXPECT_EQ(none.io_maxtags, 2000);

    // Elements are looked for in a fixed order, each search starting after the previous find.
    // subview_addrs, placed before grid_page, is therefore skipped, and last_subview stays empty.
    test::WriteFile(dir / "xorecent.xml",
                    "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<x time=\"5\">\r\n"
                    "<layout prj_sg_mode=\"2\" prj_sg_guid=\"G\"/>\r\n"
                    "<subview_addrs last=\"early\"/>\r\n"  // before grid_page: not seen
                    "<grid_page io_maxtags=\"100\"/>\r\n"
                    "<iofilter><f i=\"\xB9\xF8\"/><f i=\"b\"/></iofilter>\r\n"
                    "<txfilter><f i=\"t\"/></txfilter>\r\n</x>\r\n");
    CRecentSettings r;
    r.Load(dir.path());
    EXPECT_TRUE(r.loaded);
    // prj_sg_mode 2 reads as true.
    EXPECT_TRUE(r.project_single_mode);
    EXPECT_EQ(r.project_single_guid, "G");
    EXPECT_EQ(r.io_maxtags, 100);
    EXPECT_EQ(r.last_subview, "");
    // Filter texts are decoded from GBK. The bytes in the first f come back as the expected
    // character.
    EXPECT_EQ(r.io_filters, (std::vector<std::string>{"锅", "b"}));
    EXPECT_EQ(r.tx_filters, (std::vector<std::string>{"t"}));

    // A byte that is not valid GBK rejects the whole file: loaded stays false and the default
    // remains.
    test::WriteFile(dir / "xorecent.xml", "<x><grid_page io_maxtags=\"\x81\"/></x>");
    CRecentSettings bad;
    bad.Load(dir.path());
    EXPECT_FALSE(bad.loaded);
    EXPECT_EQ(bad.io_maxtags, 2000);
}

// Widths are clamped to 10..600. Setting index 20 grows the list, and the skipped entries get 80.
TEST(CColumnWidths, SetClampsAndExtendsWithDefaultWidth) {
    CColumnWidths widths;
    widths.Set(0, 5);
    widths.Set(1, 1000);
    widths.Set(20, 123);
    EXPECT_EQ(widths.widths[0], 10);
    EXPECT_EQ(widths.widths[1], 600);
    ASSERT_EQ(widths.widths.size(), 21u);
    EXPECT_EQ(widths.widths[19], 80);
    EXPECT_EQ(widths.widths[20], 123);
}

TEST(ColumnWidths, RoundTripMatchesDevicesByName) {
    test::TempDir dir;
    CRSManager edit(dir.path());
    CDb run(dir.path());
    auto add = [](auto& model, const char* name) {
        // The device type comes from decltype on devices[0], which is not evaluated, so it works
        // on an empty model.
        auto d = std::make_unique<typename std::remove_reference_t<decltype(*model.devices[0])>>();
        d->name = name;
        model.AddDevice(std::move(d));
    };
    add(edit, "Boiler");
    add(edit, "Fresh");  // never opened: written with the defaults
    add(run, "锅炉");
    CColumnWidthTable table;
    table.Edit("Boiler") = {1, std::vector<uint16_t>(18, 80)};
    table.Edit("Boiler").widths[0] = 120;
    table.Run("锅炉") = {1, std::vector<uint16_t>(18, 80)};
    table.Run("锅炉").widths[0] = 200;
    SaveColumnWidths(dir.path(), edit, run, table);

    test::Bytes expected;
    expected.i32(1).i32(2).str("Boiler").i32(1).u16(18).u16(120);
    for (int i = 1; i < 18; ++i) expected.u16(80);
    expected.str("Fresh").i32(0).u16(18);
    for (int i = 0; i < 18; ++i) expected.u16(80);
    // The run device's name is written in GBK.
    expected.i32(1).str("\xB9\xF8\xC2\xAF").i32(1).u16(18).u16(200);
    for (int i = 1; i < 18; ++i) expected.u16(80);
    EXPECT_EQ(test::ReadFile(dir / "hmi.edi"), expected.bytes());

    CColumnWidthTable again;
    LoadColumnWidths(dir.path(), again);
    // Lookup ignores case. An unknown name yields an uninitialised entry.
    EXPECT_EQ(again.Edit("BOILER").initialised, 1);
    EXPECT_EQ(again.Edit("BOILER").widths[0], 120);
    EXPECT_EQ(again.Edit("Other").initialised, 0);
    EXPECT_EQ(again.Run("锅炉").widths[0], 200);

    // A renamed device takes its widths along; the old name no longer has an entry to write.
    again.RenameEdit("Boiler", "Kessel");
    CRSManager only_kessel(dir.path());
    add(only_kessel, "Kessel");
    // Kessel is the only edit device left, so Boiler has no entry to write.
    SaveColumnWidths(dir.path(), only_kessel, run, again);
    CColumnWidthTable renamed;
    LoadColumnWidths(dir.path(), renamed);
    EXPECT_EQ(renamed.EditEntries().front().device, "Kessel");
    EXPECT_EQ(renamed.Edit("Kessel").widths[0], 120);
}

// A project list that could not be read leaves the models without the devices; their widths
// must outlive the shutdown that writes the file. A damaged file is said in the log.
TEST(ColumnWidths, WidthsOfDevicesNotLoadedAreKeptAndADamagedFileIsLogged) {
    test::TempDir dir;
    test::Bytes file;
    file.i32(1).i32(2).str("A").i32(1).u16(2).u16(50).u16(60).str("B").i32(1).u16(1).u16(70);
    file.i32(1).str("\xB9\xF8\xC2\xAF").i32(1).u16(1).u16(90);
    test::WriteFile(dir / "hmi.edi", file.bytes());
    {
        CRSManager edit(dir.path());
        CDb run(dir.path());
        CColumnWidthTable table;
        LoadColumnWidths(dir.path(), table);
        SaveColumnWidths(dir.path(), edit, run, table);
        // With no devices loaded, every entry from the file is written back byte for byte.
        EXPECT_EQ(test::ReadFile(dir / "hmi.edi"), file.bytes());
    }
    {
        // Device B is loaded and its view changed a width; A is not loaded and keeps its own.
        CRSManager edit(dir.path());
        CDb run(dir.path());
        auto b = std::make_unique<CRSDevice>();
        b->name = "b";
        edit.AddDevice(std::move(b));
        CColumnWidthTable table;
        LoadColumnWidths(dir.path(), table);
        // File entry B is found under the loaded device's name b.
        ASSERT_EQ(table.Edit("b").widths, std::vector<uint16_t>{70});
        table.Edit("b").widths[0] = 75;
        SaveColumnWidths(dir.path(), edit, run, table);
        test::Bytes expected;
        // b, which is loaded, comes first with its new width. A follows unchanged, and the run
        // entry is kept.
        expected.i32(1).i32(2).str("b").i32(1).u16(1).u16(75).str("A").i32(1).u16(2).u16(50);
        expected.u16(60).i32(1).str("\xB9\xF8\xC2\xAF").i32(1).u16(1).u16(90);
        EXPECT_EQ(test::ReadFile(dir / "hmi.edi"), expected.bytes());
    }
    GeneralLogQueue().TakeAll();
    // One empty file and one cut after 20 bytes: each load must log exactly one record naming the
    // file.
    for (const std::string& damaged : {std::string(), file.bytes().substr(0, 20)}) {
        test::WriteFile(dir / "hmi.edi", damaged);
        CColumnWidthTable table;
        LoadColumnWidths(dir.path(), table);
        const auto logged = GeneralLogQueue().TakeAll();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].content.find(dir / "hmi.edi"), std::string::npos);
    }
}

// DecodeColumnWidths gives -1 for an empty buffer or an unknown version, and -2 for a count that
// cannot fit or data cut short. The good buffer ends with an edit-model count of one and a
// run-model count of zero.
TEST(ColumnWidths, DamagedFilesAreIgnoredSafely) {
    test::Bytes good;
    good.i32(1).i32(1).str("A").i32(1).u16(2).u16(50).u16(60).i32(0);
    ColumnWidthLists lists;
    ASSERT_EQ(DecodeColumnWidths(good.bytes(), lists), 0);
    ASSERT_EQ(lists.edit.size(), 1u);
    EXPECT_EQ(lists.edit[0].widths.widths, (std::vector<uint16_t>{50, 60}));

    EXPECT_EQ(DecodeColumnWidths("", lists), -1);
    // Version 2 is not accepted.
    EXPECT_EQ(DecodeColumnWidths(test::Bytes().i32(2).i32(0).i32(0).bytes(), lists), -1);
    // INT32_MAX devices cannot fit in the buffer, so the decode stops with -2 rather than trying
    // to read them.
    EXPECT_EQ(DecodeColumnWidths(test::Bytes().i32(1).i32(INT32_MAX).bytes(), lists), -2);
    EXPECT_EQ(
        DecodeColumnWidths(test::Bytes().i32(1).i32(1).str("A").i32(1).u16(0xFFFF).bytes(), lists),
        -2);
    // Every prefix from the version onward is refused, right up to one byte short of the whole
    // buffer.
    for (size_t cut = 4; cut < good.size(); ++cut) {
        EXPECT_EQ(DecodeColumnWidths(good.bytes().substr(0, cut), lists), -2) << cut;
    }
}

}  // namespace
}  // namespace kestrel
