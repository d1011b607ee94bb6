#pragma once
// CSV point tables: the tags of one group as a table to prepare in a spreadsheet. The bytes are
// those of the Windows program (GBK, CR LF, the ";BR#A" header line, thirteen columns), so a file
// made there imports here unchanged and ours imports there. The functions work on the edit model
// and show nothing; the point-table view shows the file dialogs and the message boxes.
//
// How the edit view uses it:
//   "当前页面:导出csv..." (36028): ask for a file name (save dialog, title and filter
//       kCsvFileFilter), then ExportCsvFile(CsvFileName(chosen), group), and show
//       CsvExportMessage of its result (caption "提示").
//   "当前页面:导入csv..." (36027): ask for a file name (open dialog, same title and filter), then
//       outcome = ImportCsvFile(CsvFileName(chosen), group, questions). The questions object shows
//       its question as a Yes/No box (caption "提示"). Show outcome.message (caption "提示"; it
//       lists the skipped lines);
//       when outcome.result is kCsvImported rebuild the pages and select the first tag (the
//       device is already marked changed).
// With no group shown the view does neither.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class IBaseGroup;
class CRSGroup;

constexpr std::string_view kCsvHeaderMark = ";BR#A";
// Title and filter of the file dialogs.
constexpr const char* kCsvFileFilter = "CSV File(*.csv)";
// Far above any real group (a 100,000-tag table is about 10 MB), low enough that a hostile file
// cannot make the import hold gigabytes of tags; larger files are refused before anything changes.
constexpr size_t kMaxCsvFileBytes = 64u << 20;
constexpr size_t kMaxCsvLines = 200000;
// A header or tag line needs at least this many fields (the information column may be missing).
constexpr size_t kCsvMinFields = 12;
constexpr size_t kCsvColumns = 13;

// What the import asks the user while it runs.
class ICsvImportQuestions {
  public:
    virtual ~ICsvImportQuestions() = default;
    // `question` is "是否先删除所有标签点?", translated (Yes/No, caption "提示"). True deletes
    // every tag of the group before the lines are read. Asked only once the file is known to be a
    // point table.
    virtual bool AskDeleteAllTags(const std::string& question) = 0;
};

enum CsvImportResult : int {
    kCsvImported = 0,
    kCsvOpenFailed = -1,      // the file is there but cannot be read
    kCsvTooLarge = -2,        // more than kMaxCsvFileBytes or kMaxCsvLines
    kCsvFileMissing = -3,     // no such file
    kCsvFormatMismatch = -4,  // no ";BR#A" header line of at least 12 fields
};

// Why a line of the file gave no tag.
enum class CsvSkip : int {
    kFewFields,  // fewer than kCsvMinFields fields
    kNoNumber,   // the running number is empty (a line with no text at all is not counted)
    kName,       // the name breaks the name rule, or is empty or longer than 128 bytes
    kText,       // the description or item id is not GBK or longer than a point table holds
    kModbus,     // a Modbus number outside 0..65535
};

struct CsvSkippedLine {
    size_t line = 0;  // line of the file, from 1 (the header is line 1)
    CsvSkip why = CsvSkip::kFewFields;
};

// Skipped lines listed by line number in the message; the rest are only counted.
constexpr size_t kCsvListedSkips = 20;

struct CsvImportOutcome {
    int result = kCsvImported;
    int created = 0;  // tags added at the end of the group
    int updated = 0;  // lines that named a tag the group had (a name twice counts twice)
    // Lines not taken, for any of the reasons of CsvSkip; the first kCsvListedSkips of them are
    // in `skipped_lines`, in file order.
    int skipped = 0;
    std::vector<CsvSkippedLine> skipped_lines;
    bool deleted_all = false;  // the user chose to delete every tag first
    // The translated message to show with caption "提示" (empty for kCsvTooLarge and
    // kCsvOpenFailed from ImportCsvPointTable, which knows no file name; ImportCsvFile fills it).
    std::string message;
};

// The file bytes of the group's table: the header line and one line per tag in group order.
std::string ExportCsvPointTable(const IBaseGroup& group);

// Reads a point table into `group`: a line whose name the group has updates that tag (names
// compared without regard to case), any other creates a tag at the end. Nothing is asked or
// changed unless the bytes hold a point table within the limits. When lines were read, the
// group's device (if any) is marked changed.
CsvImportOutcome ImportCsvPointTable(std::string_view bytes, CRSGroup& group,
                                     ICsvImportQuestions& questions);

// Writes the table of `group` to `path` (replaced atomically). 0, or -1 when it cannot be written.
int ExportCsvFile(const std::string& path, const IBaseGroup& group);
// What the view shows after an export of `tags` tags to `path`: done or failed.
std::string CsvExportMessage(int result, const std::string& path, size_t tags);
// Reads `path` and imports it; the outcome's message covers a missing or unreadable file too.
CsvImportOutcome ImportCsvFile(const std::string& path, CRSGroup& group,
                               ICsvImportQuestions& questions);

// The name the file dialog gave, with ".csv" appended unless it ends so (in any case).
std::string CsvFileName(std::string_view chosen);

}  // namespace kestrel
