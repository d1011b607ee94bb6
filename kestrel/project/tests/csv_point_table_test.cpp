#include "kestrel/project/csv_point_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrel/project/csv_fields.h"
#include "kestrel/project/tests/test_util.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {
namespace {

// The header line as GBK bytes, title by title: ";BR#A" then 序号,名称,使能,类型,描述,ItemID,可写,
// 功能码,地址,编码,位偏移,设备地址,信息.
constexpr std::string_view kHeader =
    ";BR#A\xD0\xF2\xBA\xC5,\xC3\xFB\xB3\xC6,\xCA\xB9\xC4\xDC,\xC0\xE0\xD0\xCD,\xC3\xE8\xCA\xF6,"
    "ItemID,\xBF\xC9\xD0\xB4,\xB9\xA6\xC4\xDC\xC2\xEB,\xB5\xD8\xD6\xB7,\xB1\xE0\xC2\xEB,"
    "\xCE\xBB\xC6\xAB\xD2\xC6,\xC9\xE8\xB1\xB8\xB5\xD8\xD6\xB7,\xD0\xC5\xCF\xA2\r\n";

class Answer : public ICsvImportQuestions {
  public:
    explicit Answer(bool yes) : yes_(yes) {}
    bool AskDeleteAllTags(const std::string& question) override {
        ++asked;
        last_question = question;
        return yes_;
    }
    int asked = 0;
    std::string last_question;

  private:
    bool yes_;
};

// One device with one group in an edit model, so the import's change marks can be seen.
struct EditGroup {
    EditGroup() {
        device = manager.AddDevice(std::make_unique<CRSDevice>());
        group = static_cast<CRSGroup*>(device->AddGroup(device->NewGroup()));
    }
    CRSTag& Add(const std::string& name) {
        auto* tag = static_cast<CRSTag*>(group->AddTag(group->NewTag()));
        tag->name = name;
        group->RebuildNameIndex();
        return *tag;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& t : group->tags) names.push_back(t->name);
        return names;
    }
    CRSManager manager{"/nonexistent"};
    CRSDevice* device = nullptr;
    CRSGroup* group = nullptr;
};

// Every field a point table carries, for comparing tags.
std::string Fields(const IBaseTag& t) {
    return t.name + "|" + t.description + "|" + t.item_id + "|" + std::to_string(t.flags) + "|" +
           std::to_string(t.point_kind) + "|" + std::to_string(t.modbus.function) + "," +
           std::to_string(t.modbus.address) + "," + std::to_string(t.modbus.format) + "," +
           std::to_string(t.modbus.bit_offset) + "," + std::to_string(t.modbus.unit);
}

std::vector<std::string> AllFields(const IBaseGroup& group) {
    std::vector<std::string> out;
    for (const auto& t : group.tags) out.push_back(Fields(*t));
    return out;
}

// Written by hand from the column table: GBK texts, CR LF, YES/NO, the four type words, a quoted
// name and a quoted description holding commas, a description holding quotes.
TEST(CsvPointTable, HandWrittenTableImportsExactlyAndExportsTheSameBytes) {
    const std::string file =
        std::string(kHeader) +
        "1,\xB1\xC3"                                                               // 泵
        "1,YES,double,\xBD\xF8\xBF\xDA\xCE\xC2\xB6\xC8,Plant.T1,NO,3,100,13,0,1,"  // 进口温度
        "R vt:Native.0 validate:\r\n"
        "2,\"Flow,2\",NO,int,\"\xC1\xF7\xC1\xBF,m3/h\",Plant.F2,YES,4,7,1,3,2,"  // 流量,m3/h
        "R vt:Native.0 validate:\r\n"
        "3,Text3,YES,string,,Plant.S3,YES,1,65535,0,15,255,R vt:Native.0 validate:\r\n"
        "4,Raw4,NO,blob,\"say \"\"hi\"\"\",Plant.B4,NO,2,0,0,0,0,R vt:Native.0 validate:\r\n";
    EditGroup g;
    Answer no(false);
    const CsvImportOutcome r = ImportCsvPointTable(file, *g.group, no);
    ASSERT_EQ(r.result, kCsvImported);
    EXPECT_EQ(no.asked, 1);
    EXPECT_EQ(no.last_question, "是否先删除所有标签点?");
    EXPECT_EQ(r.created, 4);
    EXPECT_EQ(r.updated, 0);
    EXPECT_EQ(r.message,
              "当前对象(页面)导入CSV点表完成.\r\n\r\n本次导入标签点:4.\r\n本次更新标签点:0.");
    const std::vector<std::string> expected = {
        "泵1|进口温度|Plant.T1|1|1|3,100,13,0,1",
        "Flow,2|流量,m3/h|Plant.F2|2|2|4,7,1,3,2",
        "Text3||Plant.S3|3|5|1,65535,0,15,255",
        "Raw4|say \"hi\"|Plant.B4|0|7|2,0,0,0,0",
    };
    EXPECT_EQ(AllFields(*g.group), expected);
    EXPECT_TRUE(g.device->dirty);
    EXPECT_TRUE(g.manager.modified);

    EXPECT_EQ(ExportCsvPointTable(*g.group), file);
}

// The reader's rules, including what a file from a spreadsheet may hold.
TEST(CsvRecordReader, SplitsLinesAndFieldsAsThePointTableReaderDoes) {
    using Records = std::vector<std::vector<std::string>>;
    const struct {
        std::string_view text;
        Records records;
    } cases[] = {
        {"a,b,\r\n", {{"a", "b"}}},                       // a trailing comma adds nothing
        {"a,,b", {{"a", "", "b"}}},                       // no line end at the end
        {",a\n\r\nb\n", {{"", "a"}, {}, {"b"}}},          // LF, empty line, LF
        {"\"a,b\",c\r\n", {{"a,b", "c"}}},                // quoted comma
        {"\"say \"\"hi\"\"\",x", {{"say \"hi\"", "x"}}},  // doubled quotes
        {"\"ab\"c,d", {{"ab", "", "d"}}},                 // one character after the quote goes
        {"\"a\r\nb\",c\r\nd", {{"a\r\nb", "c"}, {"d"}}},  // a quoted line break
        {"\"abc,d\r\nx,y\r\n", {{"abc,d"}, {"x", "y"}}},  // never closed: to the line end
        {"\"a\"\"b\r\nc,d\r\n", {{"a\"b"}, {"c", "d"}}},  // only a doubled quote follows
        {"\"x\r\n\"\"\"\",y\r\n", {{"x"}, {"\"", "y"}}},  // unclosed, then a closed one
        {"a\rb,c\r\n", {{"a\rb", "c"}}},                  // a lone CR is text
        {"\"x\"\r\n", {{"x"}}},                           // closing quote at the line end
    };
    for (const auto& c : cases) {
        CsvRecordReader reader(c.text, 13);
        CsvRecord record;
        Records got;
        while (reader.Next(record)) got.push_back(record.fields);
        EXPECT_EQ(got, c.records) << c.text;
    }
    // Fields past what the reader keeps are counted, not stored.
    CsvRecordReader reader("1,2,3,4\r\n", 2);
    CsvRecord record;
    ASSERT_TRUE(reader.Next(record));
    EXPECT_EQ(record.count, 4u);
    EXPECT_EQ(record.fields, (std::vector<std::string>{"1", "2"}));
}

// Names and texts that need quoting come back unchanged through real files, and importing the
// export into the same group changes nothing and counts every tag as updated.
TEST(CsvPointTable, AwkwardTextsSurviveTheRoundTripThroughAFile) {
    test::TempDir dir;
    EditGroup source;
    const struct {
        const char* name;
        const char* description;
        const char* item_id;
    } awkward[] = {
        {"A,B", "say \"hi\"", "\"quoted\""}, {"带,逗号", "line1\r\nline2", "a,,b"},
        {"x y", "\"lead", "end,"},           {"#1;2", "trail\" and, comma", "plain"},
        {"泵", " spaced\tout ", ""},
    };
    int n = 0;
    for (const auto& a : awkward) {
        CRSTag& t = source.Add(a.name);
        t.description = a.description;
        t.item_id = a.item_id;
        t.flags = (n % 2 == 0) ? kTagActive : kTagWritable;
        t.point_kind = n % 2 == 0 ? 5 : 2;
        t.modbus = {static_cast<uint16_t>(1 + n % 4), static_cast<uint16_t>(n * 1000), 22,
                    static_cast<uint16_t>(n),         static_cast<uint16_t>(n + 1),    0};
        t.access_path = "Area,1";  // the information column needs quoting too
        ++n;
    }
    const std::string path = dir / "table.csv";
    ASSERT_EQ(ExportCsvFile(path, *source.group), 0);

    EditGroup copy;
    Answer no(false);
    const CsvImportOutcome fresh = ImportCsvFile(path, *copy.group, no);
    ASSERT_EQ(fresh.result, kCsvImported);
    EXPECT_EQ(fresh.created, 5);
    EXPECT_EQ(fresh.skipped, 0);
    EXPECT_EQ(AllFields(*copy.group), AllFields(*source.group));

    const std::vector<std::string> before = AllFields(*source.group);
    const CsvImportOutcome again = ImportCsvFile(path, *source.group, no);
    EXPECT_EQ(again.created, 0);
    EXPECT_EQ(again.updated, 5);
    EXPECT_EQ(AllFields(*source.group), before);
}

// A file that is not a point table is refused before the question, so nothing is deleted.
TEST(CsvPointTable, WrongFileIsRefusedBeforeAnythingIsAskedOrDeleted) {
    const std::string line = "1,Tag9,YES,double,d,i,YES,3,1,1,0,1,x\r\n";
    const struct {
        std::string file;
        int result;
    } cases[] = {
        {"序号,名称,使能,类型,描述,ItemID,可写,功能码,地址,编码,位偏移,设备地址,信息\r\n" + line,
         kCsvFormatMismatch},
        {";BR#A1,2,3,4,5,6,7,8,9,10,11\r\n" + line, kCsvFormatMismatch},  // 11 fields
        {"", kCsvFormatMismatch},
        {";BR#A1,2,3,4,5,6,7,8,9,10,11,12\r\n" + std::string(kMaxCsvLines, '\n'), kCsvTooLarge},
    };
    for (const auto& c : cases) {
        EditGroup g;
        g.Add("Tag1");
        g.Add("Tag2");
        Answer yes(true);
        const CsvImportOutcome r = ImportCsvPointTable(c.file, *g.group, yes);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(yes.asked, 0);
        EXPECT_EQ(g.Names(), (std::vector<std::string>{"Tag1", "Tag2"}));
        EXPECT_FALSE(g.device->dirty);
        if (c.result == kCsvFormatMismatch) {
            EXPECT_EQ(r.message, "该文件格式与导入格式不匹配,请先导出,修改编辑后导入!");
        }
    }
}

// Existing tags are found without regard to case and keep their other flag bits; a name twice
// updates twice; lines that cannot be stored as written, short lines and lines without a number
// are skipped, counted and listed by their line of the file; blank lines are passed over.
TEST(CsvPointTable, CountsCreatedUpdatedAndSkippedLines) {
    EditGroup g;
    CRSTag& pump = g.Add("Pump1");
    pump.flags = kTagModbusMapped | kTagValidated;
    pump.modbus.reserved = 9;
    const std::string file = std::string(kHeader) +
                             "1,PUMP1,yes,INT,d,i,Yes,3,12ab,x,0,1,info\r\n"
                             "2,New,NO,Foo,d,i,no,3,1,1,0,1\r\n"  // 12 fields is enough
                             "3,New,YES,double,d2,i2,NO,3,2,1,0,1,z\r\n"
                             "4,bad.name,YES,double,d,i,NO,3,1,1,0,1,z\r\n"
                             "5,   ,YES,double,d,i,NO,3,1,1,0,1,z\r\n" +
                             "6," + std::string(129, 'n') + ",YES,double,d,i,NO,3,1,1,0,1,z\r\n" +
                             "7,Big,YES,double,d,i,NO,3,70000,1,0,1,z\r\n"
                             "8,Neg,YES,double,d,i,NO,-1,1,1,0,1,z\r\n"
                             "9,BadText,YES,double,\x81 ,i,NO,3,1,1,0,1,z\r\n"
                             "10,Short,YES,double,d,i,NO,3,1,1,0\r\n"
                             " ,Blank,YES,double,d,i,NO,3,1,1,0,1,z\r\n"
                             "\r\n"
                             ",,,,,,,,,,,,\r\n"
                             "11,\"two\r\nlines\",YES,double,d,i,NO,3,1,1,0,1,z\r\n"
                             "12,Last,YES,double,d,i,NO,3,1,1,0\r\n";
    Answer no(false);
    const CsvImportOutcome r = ImportCsvPointTable(file, *g.group, no);
    ASSERT_EQ(r.result, kCsvImported);
    EXPECT_EQ(r.created, 1);
    EXPECT_EQ(r.updated, 2);
    EXPECT_EQ(r.skipped, 10);
    EXPECT_FALSE(r.deleted_all);
    // The header is line 1; the quoted name spans lines 15 and 16, so the last line is 17.
    EXPECT_EQ(r.message,
              "当前对象(页面)导入CSV点表完成.\r\n\r\n本次导入标签点:1.\r\n本次更新标签点:2."
              "\r\n本次跳过无效标签点:10."
              "\r\n第5行: 名称无效\r\n第6行: 名称无效\r\n第7行: 名称无效"
              "\r\n第8行: Modbus参数超出范围 0 - 65535\r\n第9行: Modbus参数超出范围 0 - 65535"
              "\r\n第10行: 描述或ItemID无法保存\r\n第11行: 少于12个字段\r\n第12行: 序号为空"
              "\r\n第15行: 名称无效\r\n第17行: 少于12个字段");
    EXPECT_EQ(AllFields(*g.group),
              (std::vector<std::string>{"Pump1|d|i|23|2|3,12,0,0,1", "New|d2|i2|1|1|3,2,1,0,1"}));
    EXPECT_EQ(pump.modbus.reserved, 9);

    // Yes empties the group first: the same name is then created again.
    Answer yes(true);
    const CsvImportOutcome fresh = ImportCsvPointTable(
        std::string(kHeader) + "1,new,YES,int,,,YES,3,5,1,0,1\r\n", *g.group, yes);
    EXPECT_TRUE(fresh.deleted_all);
    EXPECT_EQ(fresh.created, 1);
    EXPECT_EQ(g.Names(), std::vector<std::string>{"new"});
    EXPECT_EQ(g.group->FindTag("NEW"), g.group->tags[0].get());
}

// Only the first lines are listed; the rest are counted.
TEST(CsvPointTable, ListsTheFirstSkippedLinesAndCountsTheRest) {
    EditGroup g;
    std::string file(kHeader);
    for (int i = 0; i < 25; ++i) file += "1,short\r\n";
    Answer no(false);
    const CsvImportOutcome r = ImportCsvPointTable(file, *g.group, no);
    EXPECT_EQ(r.skipped, 25);
    ASSERT_EQ(r.skipped_lines.size(), kCsvListedSkips);
    EXPECT_EQ(r.skipped_lines.front().line, 2u);
    EXPECT_EQ(r.skipped_lines.back().line, 21u);
    EXPECT_NE(r.message.find("\r\n第21行: 少于12个字段\r\n另有5行被跳过."), std::string::npos);
    EXPECT_EQ(r.message.find("第22行"), std::string::npos);
}

TEST(CsvPointTable, FileHelpers) {
    test::TempDir dir;
    EditGroup g;
    Answer no(false);
    const std::string missing = dir / "none.csv";
    CsvImportOutcome r = ImportCsvFile(missing, *g.group, no);
    EXPECT_EQ(r.result, kCsvFileMissing);
    EXPECT_EQ(r.message, "未找到CSV点表文件! File=" + missing);
    r = ImportCsvFile(dir.path(), *g.group, no);
    EXPECT_EQ(r.result, kCsvOpenFailed);
    EXPECT_EQ(r.message, "CSV点表文件打开失败! Err=-1 File=" + dir.path());
    EXPECT_EQ(no.asked, 0);
    EXPECT_EQ(ExportCsvFile(dir / "no/such/dir.csv", *g.group), -1);
    EXPECT_EQ(CsvExportMessage(-1, "/x.csv", 3), "CSV点表文件写入失败! Err=-1 File=/x.csv");
    EXPECT_EQ(CsvExportMessage(0, "/x.csv", 3), "CSV点表导出完成, 标签点数: 3 File=/x.csv");

    EXPECT_EQ(CsvFileName("/t/a"), "/t/a.csv");
    EXPECT_EQ(CsvFileName("/t/a.CSV"), "/t/a.CSV");
    EXPECT_EQ(CsvFileName("/t/a.csv.bak"), "/t/a.csv.bak.csv");
    EXPECT_EQ(CsvFileName("csv"), "csv.csv");
}

}  // namespace
}  // namespace kestrel
