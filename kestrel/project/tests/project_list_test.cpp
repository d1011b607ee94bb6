/*
 * Tests how the project list ks_opc.xml, and the older device_list.xml, is read into the edit
 * model (CEditProject with its CRSManager and channel list) and into the run model (CDb), and how
 * SaveProjectList writes it back. Each test writes files by hand into a fresh temporary project
 * directory, loads them with LoadEditModel, LoadRunModel or LoadRunModelFull, and checks the model
 * fields, the dbver and modified flags, the bytes on disk and the general log. The fixture empties
 * the log queue in SetUp. LoggedWith then collects every record drained so far, so a later call
 * can still match a record that an earlier call took.
 */
#include "kestrel/project/project_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "kestrel/core/log.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {
namespace {

// Written by hand in the on-disk form: GBK, CR LF, one element per line.
const std::string kList =
    "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n"
    "<root dbver=\"7\">\r\n"
    "<rx>\r\n"
    "<device guid=\"AAAA-1\" path=\"os1\"/>\r\n"
    "<device guid=\"BBBB-2\" path=\"/srv/plant/\xB9\xF8\xC2\xAF\"/>\r\n"
    "</rx>\r\n"
    "<tx>\r\n"
    "<ch drv=\"1\" name=\"md\" desc=\"a&amp;b &lt;&gt; &quot;&apos;\" cflg=\"1\" pflg=\"6\" "
    "port=\"1502\" bind=\"\"/>\r\n"
    "<ch drv=\"2\" name=\"http\" desc=\"\" cflg=\"0\" pflg=\"3\" addr=\"127.0.0.1\" port=\"8080\" "
    "url=\"http://x/y\"/>\r\n"
    "</tx>\r\n"
    "</root>\r\n";

// Each TEST_F gets its own fixture, so every test starts with an empty temporary directory that
// also serves as the project directory.
class ProjectListFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        project_ = dir_.path();
        // Drops records left by earlier tests, so LoggedWith only sees what this test's loads
        // wrote.
        GeneralLogQueue().TakeAll();
    }
    void Write(const char* file, const std::string& text) { test::WriteFile(dir_ / file, text); }
    // Whether one general log record holds every one of `parts`.
    bool LoggedWith(std::initializer_list<std::string> parts) {
        // TakeAll empties the queue, so the records are kept in logged_. A second call can then
        // still match records that the first call drained.
        for (LogRecord& r : GeneralLogQueue().TakeAll()) logged_.push_back(r.content);
        return std::any_of(logged_.begin(), logged_.end(), [&](const std::string& line) {
            return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return line.find(part) != std::string::npos;
            });
        });
    }
    // Owns the temporary directory. The directory lives exactly as long as the fixture.
    test::TempDir dir_;
    std::vector<std::string> logged_;
    // Plain string copy of the directory path. The models take it as their project directory, and
    // expected paths are built from it.
    std::string project_;
};

TEST_F(ProjectListFiles, HandWrittenListLoadsAndIsWrittenBackByteForByte) {
    Write("ks_opc.xml", kList);
    CEditProject edit(project_);
    ASSERT_EQ(LoadEditModel(edit), 0);
    CRSManager& m = edit.model;
    EXPECT_EQ(m.dbver, 7);
    ASSERT_EQ(m.devices.size(), 2u);
    EXPECT_EQ(m.devices[0]->guid, "AAAA-1");
    EXPECT_EQ(m.devices[0]->directory, project_ + "/os1");
    // The GBK bytes of the second path in kList come back as UTF-8 text.
    EXPECT_EQ(m.devices[1]->path, "/srv/plant/锅炉");
    EXPECT_EQ(m.devices[1]->directory, "/srv/plant/锅炉");
    // Each loaded device points back to the manager that holds it.
    EXPECT_EQ(m.devices[0]->manager, &m);
    EXPECT_FALSE(m.modified);

    ASSERT_EQ(edit.channels.size(), 2u);
    const ChannelSettings* mb = FindChannelByKind(edit.channels, kChannelModbus);
    const ChannelSettings* ht = FindChannelByKind(edit.channels, kChannelHttp);
    ASSERT_TRUE(mb && ht);
    // All five XML entities in the desc attribute are decoded.
    EXPECT_EQ(mb->description, "a&b <> \"'");
    EXPECT_EQ(mb->port, 1502);
    EXPECT_EQ(mb->pflg, 6);
    EXPECT_TRUE(mb->enabled());
    EXPECT_EQ(ht->listen_address, "127.0.0.1");
    EXPECT_EQ(ht->url, "http://x/y");

    ASSERT_EQ(SaveProjectList(edit, true), 0);  // forced, unmodified: dbver stays
    // Equality here shows the writer reproduces the GBK declaration, CR LF endings, attribute
    // order and entity escapes of the hand-written list.
    EXPECT_EQ(test::ReadFile(dir_ / "ks_opc.xml"), kList);
    EXPECT_EQ(m.dbver, 7);
}

// An unforced save writes only when the model is marked modified. Each such save raises dbver by
// one, clears modified and sets needs_apply. A failed save leaves both the flag and the version
// untouched.
TEST_F(ProjectListFiles, DbverRisesOnlyForModifiedSaves) {
    Write("ks_opc.xml", kList);
    CEditProject edit(project_);
    ASSERT_EQ(LoadEditModel(edit), 0);
    CRSManager& m = edit.model;
    EXPECT_EQ(SaveProjectList(edit, false), 0);
    EXPECT_EQ(test::ReadFile(dir_ / "ks_opc.xml"), kList);  // nothing to do

    m.MarkModified();
    ASSERT_EQ(SaveProjectList(edit, false), 0);
    EXPECT_FALSE(m.modified);
    EXPECT_TRUE(m.needs_apply);
    EXPECT_EQ(m.dbver, 8);
    ASSERT_EQ(SaveProjectList(edit, true), 0);
    // The run side reads the version the edit side wrote: 7 from the file, plus one modified save,
    // gives 8.
    CDb db(project_);
    std::vector<ChannelSettings> run;
    ASSERT_EQ(LoadRunModel(db, run), 0);
    EXPECT_EQ(db.dbver, 8);

    // A failed write keeps the flag and the version for the next attempt.
    m.MarkModified();
    // Pointing the project directory at one that does not exist makes the write fail.
    m.project_dir = project_ + "/gone";
    EXPECT_EQ(SaveProjectList(edit, false), -1);
    EXPECT_TRUE(m.modified);
    // Still 8, not 9: the version only rises when the write succeeds.
    EXPECT_EQ(m.dbver, 8);
}

TEST_F(ProjectListFiles, OlderNameIsReadAndRemovedByTheFirstSave) {
    // The first device sits outside any rx element and uses a backslash. The second has an empty
    // guid.
    Write("device_list.xml",
          "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"2\">\r\n"
          "<device guid=\"OLD-0\" path=\"sub\\dev0\"/>\r\n<rx>\r\n<device guid=\"\" "
          "path=\"dev1\"/>\r\n"
          "</rx>\r\n</root>\r\n");
    CEditProject edit(project_);
    ASSERT_EQ(LoadEditModel(edit), 0);
    CRSManager& m = edit.model;
    ASSERT_EQ(m.devices.size(), 2u);
    // The backslash in the stored path is turned into a slash.
    EXPECT_EQ(m.devices[0]->path, "sub/dev0");
    EXPECT_EQ(m.devices[0]->directory, project_ + "/sub/dev0");
    EXPECT_EQ(m.devices[1]->guid.size(), 36u);  // generated for the empty one
    // No "tx": both default channels appear, disabled, and the project needs saving.
    ASSERT_EQ(edit.channels.size(), 2u);
    EXPECT_EQ(edit.channels[0].name, "md");
    EXPECT_EQ(edit.channels[0].port, kModbusDefaultPort);
    EXPECT_EQ(edit.channels[1].name, "http");
    EXPECT_EQ(edit.channels[1].port, kHttpDefaultPort);
    EXPECT_FALSE(edit.channels[0].enabled());
    EXPECT_TRUE(m.modified);
    // The coming rewrite of the user's list is said in the log.
    EXPECT_TRUE(LoggedWith({"md", kProjectListFile}));
    EXPECT_TRUE(LoggedWith({"http", kProjectListFile}));

    ASSERT_EQ(SaveProjectList(edit, false), 0);
    EXPECT_TRUE(test::Exists(dir_ / "ks_opc.xml"));
    EXPECT_FALSE(test::Exists(dir_ / "device_list.xml"));
    // The old file's dbver 2 plus this modified save gives 3.
    EXPECT_EQ(m.dbver, 3);
}

TEST_F(ProjectListFiles, TxBeforeRxLoadsDevicesButNoChannels) {
    Write("ks_opc.xml",
          "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"1\">\r\n<tx>\r\n"
          "<ch drv=\"1\" name=\"m\"/>\r\n</tx>\r\n<rx>\r\n<device guid=\"G\" "
          "path=\"d\"/>\r\n</rx>\r\n</root>\r\n");
    CDb db(project_);
    std::vector<ChannelSettings> run;
    ASSERT_EQ(LoadRunModel(db, run), 0);
    EXPECT_EQ(db.devices.size(), 1u);
    EXPECT_TRUE(run.empty());  // the run copy gets no defaults
}

// None of the three byte strings gives a usable list. The load returns -1, adds no devices and no
// default channels, logs something and leaves the damaged file as it was. A device_list.xml next
// to it is then used instead.
TEST_F(ProjectListFiles, DamagedListsFallBackOrLeaveTheModelEmpty) {
    const struct {
        const char* name;
        std::string bytes;
    } damaged[] = {
        {"invalid GBK", "<?xml version=\"1.0\"?><root dbver=\"1\" x=\"\x81\x20\"/>"},
        {"garbage", "\x01\x02<root<<>>"},
        {"no root", "<?xml version=\"1.0\"?>\r\n"},
    };
    for (const auto& d : damaged) {
        Write("ks_opc.xml", d.bytes);
        CEditProject edit(project_);
        EXPECT_EQ(LoadEditModel(edit), -1) << d.name;
        const CRSManager& m = edit.model;
        EXPECT_TRUE(m.devices.empty());
        EXPECT_TRUE(edit.channels.empty()) << d.name;  // no defaults without a list
        EXPECT_EQ(test::ReadFile(dir_ / "ks_opc.xml"), d.bytes) << d.name;
        EXPECT_FALSE(GeneralLogQueue().TakeAll().empty()) << d.name;

        Write("device_list.xml", kList);
        CEditProject fallback(project_);
        EXPECT_EQ(LoadEditModel(fallback), 0) << d.name;
        EXPECT_EQ(fallback.model.devices.size(), 2u);
        // Removed so the next damaged case cannot be rescued by this fallback.
        std::remove((dir_ / "device_list.xml").c_str());
    }
}

// LoadRunModelFull goes beyond the list: it also reads each device's _inf.xml and point table. The
// second device's absolute directory does not exist, and the load still succeeds.
TEST_F(ProjectListFiles, RunModelLoadsEveryPointTable) {
    Write("ks_opc.xml", kList);
    Write("os1/_inf.xml",
          "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n<param name=\"os1\" "
          "tbias=\"-30\"/>\r\n</root>\r\n");
    CRSDevice source;
    source.name = "os1";
    source.directory = dir_ / "os1";
    // One group with one tag named T, saved as os1's point table for the run load to read back.
    source.AddGroup(source.NewGroup())->AddTag(std::make_unique<CRSTag>())->name = "T";
    source.dirty = true;
    ASSERT_EQ(SavePointTable(source), 0);

    CDb db(project_);
    std::vector<ChannelSettings> run;
    ASSERT_EQ(LoadRunModelFull(db, run), 0);
    ASSERT_EQ(db.devices.size(), 2u);
    // tbias is given in minutes: -30 × 60 gives -1800 seconds.
    EXPECT_EQ(db.devices[0]->time_bias_sec, -1800);
    ASSERT_EQ(db.devices[0]->groups.size(), 1u);
    EXPECT_EQ(db.devices[0]->groups[0]->tags[0]->name, "T");
    // Run devices point back to the CDb that loaded them, just as edit devices point to their
    // manager.
    EXPECT_EQ(db.devices[0]->db, &db);
    EXPECT_EQ(run.size(), 2u);
}

// Before an apply stops anything, the files are read with checks: each case below must be
// named as the file (and line) that cannot be used. A missing device file is no problem.
TEST_F(ProjectListFiles, CheckedRunLoadNamesTheFirstFileThatCannotBeUsed) {
    const std::string info_ok =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n<param "
        "name=\"os1\"/>\r\n</root>\r\n";
    std::string cut_list = kList;
    cut_list.replace(cut_list.find("<tx>"), 4, "<tx");
    const struct {
        const char* name;
        std::string list, info, table;
        const char* file;  // empty: no problem
        // 0 where the problem has no line to name, as for the encoding, missing-list and
        // point-table cases.
        int line;
    } cases[] = {
        {"all good, no point table", kList, info_ok, "", "", 0},
        {"list malformed on line 8", cut_list, info_ok, "", "ks_opc.xml", 8},
        {"list not GBK", "<root a=\"\x81\x20\"/>", info_ok, "", "ks_opc.xml", 0},
        {"list missing", "", info_ok, "", "ks_opc.xml", 0},
        {"device settings malformed", kList, "<root>\r\n<param", "", "os1/_inf.xml", 2},
        {"point table cut short", kList, info_ok, std::string("\x00\x00\x00", 3), "os1/db.oix", 0},
    };
    for (const auto& c : cases) {
        // The list and point table left by the previous case are removed, so each case sees only
        // its own files.
        std::remove((dir_ / "ks_opc.xml").c_str());
        std::remove((dir_ / "os1/db.oix").c_str());
        // An empty list string leaves ks_opc.xml absent: unlike a device file, a missing list is a
        // problem.
        if (!c.list.empty()) Write("ks_opc.xml", c.list);
        Write("os1/_inf.xml", c.info);
        if (!c.table.empty()) Write("os1/db.oix", c.table);
        CDb db(project_);
        std::vector<ChannelSettings> run;
        ProjectFileProblem problem;
        const int r = LoadRunModelFull(db, run, &problem);
        if (*c.file == '\0') {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_TRUE(problem.file.empty()) << c.name << ": " << problem.file;
        } else {
            EXPECT_NE(r, 0) << c.name;
            // problem.file is the full path, built from the project directory and the relative
            // name.
            EXPECT_EQ(problem.file, project_ + "/" + c.file) << c.name;
            EXPECT_EQ(problem.line, c.line) << c.name;
            EXPECT_FALSE(problem.what.empty()) << c.name;
        }
    }
    // An older device_list.xml does not stand in for a damaged ks_opc.xml.
    Write("ks_opc.xml", cut_list);
    Write("device_list.xml", kList);
    CDb db(project_);
    std::vector<ChannelSettings> run;
    ProjectFileProblem problem;
    EXPECT_EQ(LoadRunModelFull(db, run, &problem), -1);
    EXPECT_EQ(problem.file, project_ + "/ks_opc.xml");
    // Drains the records this load wrote. They are not checked here.
    GeneralLogQueue().TakeAll();
}

// When the device is opened, a guid that an earlier device already uses is replaced, and the list
// is saved at once so the new guid is on disk.
TEST_F(ProjectListFiles, DuplicateGuidIsReplacedOnFirstOpen) {
    Write("ks_opc.xml",
          "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"4\">\r\n<rx>\r\n"
          "<device guid=\"SAME\" path=\"a\"/>\r\n<device guid=\"SAME\" "
          "path=\"b\"/>\r\n</rx>\r\n<tx>\r\n"
          "<ch drv=\"1\" name=\"md\"/>\r\n<ch drv=\"2\" name=\"http\"/>\r\n</tx>\r\n</root>\r\n");
    CEditProject edit(project_);
    ASSERT_EQ(LoadEditModel(edit), 0);
    CRSManager& m = edit.model;
    CRSDevice& second = *m.devices[1];
    EXPECT_EQ(LoadEditPointTable(edit, second), -1);  // no db.oix yet
    EXPECT_TRUE(second.loaded);
    EXPECT_NE(second.guid, "SAME");
    EXPECT_TRUE(second.dirty);
    EXPECT_EQ(m.dbver, 5);  // saved at once
    EXPECT_NE(test::ReadFile(dir_ / "ks_opc.xml").find(second.guid), std::string::npos);
}

// Files the gateway cannot use are named in the log with the reason; a FIFO in a file's place
// never blocks the reading, and nothing found is rewritten.
TEST_F(ProjectListFiles, UnusableProjectFilesAreLoggedLeftAloneAndNeverBlock) {
    const std::string list =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"1\">\r\n<rx>\r\n"
        "<device guid=\"G\" path=\"os1\"/>\r\n</rx>\r\n<tx>\r\n<ch drv=\"1\" name=\"md\"/>\r\n"
        "<ch drv=\"2\" name=\"http\"/>\r\n</tx>\r\n</root>\r\n";
    enum Kind { kMissing, kDirectory, kFifo, kEmpty };
    const struct {
        const char* file;  // below the project directory
        Kind kind;
        const char* reason;
    } cases[] = {
        {"ks_opc.xml", kMissing, "不存在"},    {"ks_opc.xml", kDirectory, "目录"},
        {"ks_opc.xml", kFifo, "不是普通文件"}, {"os1/_inf.xml", kMissing, "不存在"},
        {"os1/_inf.xml", kDirectory, "目录"},  {"os1/_inf.xml", kFifo, "不是普通文件"},
        {"os1/db.oix", kMissing, "不存在"},    {"os1/db.oix", kDirectory, "目录"},
        {"os1/db.oix", kFifo, "不是普通文件"}, {"os1/db.oix", kEmpty, "为空"},
    };
    // Each case gets its own directory, so a directory or FIFO left by one case cannot affect the
    // next.
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = dir / c.file;
        std::filesystem::create_directories(dir / "os1");
        // When a device file is under test, the list must exist so that os1 is known. For a list
        // case nothing is written at its place, except what the case kind creates.
        if (std::string_view(c.file) != "ks_opc.xml") test::WriteFile(dir / "ks_opc.xml", list);
        if (c.kind == kDirectory) std::filesystem::create_directories(path);
        if (c.kind == kFifo) {
            // Opening a FIFO for reading blocks until a writer opens it. The loads below must
            // detect the file type before they open anything.
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
        if (c.kind == kEmpty) test::WriteFile(path, "");
        CDb db(dir.path());
        std::vector<ChannelSettings> run;
        LoadRunModelFull(db, run);
        CEditProject edit(dir.path());
        LoadEditModel(edit);
        // Both the run load and the edit load ran, so the record may come from either. It must
        // hold the full path and the expected reason text.
        EXPECT_TRUE(LoggedWith({path, c.reason})) << c.file << " " << c.reason;
        // An unusable list must not yield the default channels that would mark the model for
        // saving.
        EXPECT_FALSE(edit.model.modified) << c.file;
        // The entry keeps its type: nothing was created, removed or replaced in its place.
        const auto status = std::filesystem::status(path).type();
        EXPECT_EQ(status, c.kind == kMissing     ? std::filesystem::file_type::not_found
                          : c.kind == kDirectory ? std::filesystem::file_type::directory
                          : c.kind == kFifo      ? std::filesystem::file_type::fifo
                                                 : std::filesystem::file_type::regular)
            << c.file;
    }
}

// Windows reads every byte of code page 936, the user-defined areas included: a list and a
// device file written there load whole, and are saved back byte for byte.
TEST_F(ProjectListFiles, WindowsCodePageBytesLoadAndAreSavedUnchanged) {
    const std::string list =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"3\">\r\n<rx>\r\n"
        "<device guid=\"G1\" path=\"os\xAA\xA1\"/>\r\n</rx>\r\n<tx>\r\n"
        "<ch drv=\"1\" name=\"md\" desc=\"\xFE\xFE\" cflg=\"0\" pflg=\"0\" port=\"502\" "
        "bind=\"\"/>\r\n"
        "<ch drv=\"2\" name=\"http\" desc=\"\" cflg=\"0\" pflg=\"0\" addr=\"\" port=\"8080\" "
        "url=\"\"/>\r\n</tx>\r\n</root>\r\n";
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n<param name=\"os\xAA\xA1\" "
        "desc=\"\xFF\x80\xA1\x40\" flag=\"1\" tbias=\"-30\" node=\"\" node_diffuser=\"0\" "
        "node_account=\"\" node_psw=\"\" node_domain=\"\" da_progid=\"\" da_clsid=\"\" "
        "ae_progid=\"\" ae_clsid=\"\"/>\r\n</root>\r\n";
    Write("ks_opc.xml", list);
    test::WriteFile(dir_ / "os\xEE\x80\x80/_inf.xml", info);
    CEditProject edit(project_);
    ASSERT_EQ(LoadEditModel(edit), 0);
    ASSERT_EQ(edit.model.devices.size(), 1u);
    CRSDevice& device = *edit.model.devices[0];
    EXPECT_EQ(device.path, "os\uE000");
    EXPECT_EQ(device.tz_correction, -30);  // the whole file was read
    EXPECT_EQ(device.description, "\uF8F5\u20AC\uE4C6");
    EXPECT_FALSE(edit.model.modified);

    ASSERT_EQ(SaveProjectList(edit, true), 0);
    // The device path bytes survive the UTF-8 round trip and are written back unchanged.
    EXPECT_EQ(test::ReadFile(dir_ / "ks_opc.xml"), list);
    test::UseSecretKeyIn(dir_);
    ASSERT_EQ(SaveDeviceInfo(device), 0);
    EXPECT_EQ(test::ReadFile(device.directory + "/_inf.xml"), info);
}

}  // namespace
}  // namespace kestrel
