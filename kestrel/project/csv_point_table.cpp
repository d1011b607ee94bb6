/*
 * Exports a group's tags as a GBK CSV point table and imports such a table into an edit group.
 * Export writes a marked header and one line per tag: a running number, flags as YES/NO, the kind
 * as a word, five Modbus numbers and an information text. Import checks size and header, clears
 * the group if the user agrees, then reads each record, validates the whole line into a TagLine,
 * and only then creates or updates the tag it finds through the group's lower-cased name index.
 * Skipped lines are counted and the first few listed in the closing message; the file wrappers add
 * reading, atomic writing and messages.
 */
#include "kestrel/project/csv_point_table.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/atomic_file.h"
#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/core/i18n.h"
#include "kestrel/project/csv_fields.h"
#include "kestrel/project/xml_text.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/name_rules.h"
#include "kestrel/tagdb/number_text.h"
#include "kestrel/tagdb/value_text.h"

namespace kestrel {

namespace {

// A text of the point table file carries a 16-bit length.
constexpr size_t kMaxTextBytes = 0xFFFF;
// The largest value a 16-bit Modbus field holds; larger numbers are refused, not cut down.
constexpr int64_t kMaxModbusNumber = 0xFFFF;
// Room for one tag line besides its texts.
constexpr size_t kLineReserve = 96;

// Columns of a tag line.
enum Column : size_t {
    // The order of the columns in both the header and the tag lines; the values index
    // CsvRecord::fields.
    kColNumber,
    kColName,
    kColActive,
    kColKind,
    kColDescription,
    kColItemId,
    kColWritable,
    kColFunction,
    kColAddress,
    kColFormat,
    kColBitOffset,
    kColUnit,
    kColInformation,
};

// Point kinds by the word the table uses for them.
struct KindWord {
    int kind;
    const char* word;
};
// A kind not listed here exports as an empty word, and an unknown word imports as kind 1, so a tag
// of another kind reads back as double.
constexpr KindWord kKindWords[] = {{1, "double"}, {2, "int"}, {5, "string"}, {7, "blob"}};
constexpr int kDefaultKind = 1;

const char* KindWordOf(int kind) {
    for (const KindWord& k : kKindWords) {
        if (k.kind == kind) return k.word;
    }
    return "";
}

int KindOfWord(const std::string& word) {
    for (const KindWord& k : kKindWords) {
        // The word is matched ignoring ASCII case, so "INT" gives 2.
        if (NameEquals(word, k.word)) return k.kind;
    }
    return kDefaultKind;
}

const char* YesNo(int32_t flags, int32_t bit) {
    return (flags & bit) ? "YES" : "NO";
}

void AppendNumber(std::string& out, int64_t value) {
    char buf[24];
    // 24 bytes hold any int64 in decimal, with its sign (at most 20 characters).
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void AppendTextField(std::string& out, std::string_view utf8) {
    // Texts are converted from UTF-8 to GBK before quoting, so the whole file is GBK.
    AppendCsvField(out, ToGbk(utf8));
}

void AppendHeader(std::string& out) {
    const std::string titles[kCsvColumns] = {
        Tr("序号"),   Tr("名称"),     Tr("使能"),   Tr("类型"), Tr("描述"),
        Tr("ItemID"), Tr("可写"),     Tr("功能码"), Tr("地址"), Tr("编码"),
        Tr("位偏移"), Tr("设备地址"), Tr("信息"),
    };
    for (size_t i = 0; i < kCsvColumns; ++i) {
        if (i > 0) out.push_back(',');
        // The mark goes before the first title only; IsHeader looks for it at the start of the
        // first field.
        AppendTextField(out, i == 0 ? std::string(kCsvHeaderMark) + titles[i] : titles[i]);
    }
    // Lines end in CR LF; the reader accepts that as well as a bare LF.
    out.append("\r\n");
}

void AppendTagLine(std::string& out, int number, const IBaseTag& tag) {
    AppendNumber(out, number);
    out.push_back(',');
    AppendTextField(out, tag.name);
    out.push_back(',');
    out.append(YesNo(tag.flags, kTagActive));
    out.push_back(',');
    out.append(KindWordOf(tag.point_kind));
    out.push_back(',');
    AppendTextField(out, tag.description);
    out.push_back(',');
    AppendTextField(out, tag.item_id);
    out.push_back(',');
    out.append(YesNo(tag.flags, kTagWritable));
    // The five Modbus numbers are written in column order; the reserved one is not written.
    for (const uint16_t n : {tag.modbus.function, tag.modbus.address, tag.modbus.format,
                             tag.modbus.bit_offset, tag.modbus.unit}) {
        out.push_back(',');
        AppendNumber(out, n);
    }
    out.push_back(',');
    AppendTextField(out, TagInformationText(tag));
    out.append("\r\n");
}

bool IsHeader(const CsvRecord& record) {
    // The field count is tested first, so fields[kColNumber] exists before it is read.
    return record.count >= kCsvMinFields &&
           std::string_view(record.fields[kColNumber]).substr(0, kCsvHeaderMark.size()) ==
               kCsvHeaderMark;
}

// Counts LF only; used for the size limit and to reserve room, since a record starts on at most
// one line per tag.
size_t CountLines(std::string_view bytes) {
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// A text field as the tag holds it: valid GBK and short enough to be stored.
bool TakeText(const std::string& gbk, std::string& utf8) {
    // The length limit applies to the GBK bytes before conversion; text that is not valid GBK is
    // refused too.
    return gbk.size() <= kMaxTextBytes && GbkToUtf8(gbk, utf8);
}

// A Modbus number by its clamped leading integer ("12ab" is 12, text without digits 0), refused
// when it does not fit the tag's 16-bit field rather than stored as another number.
bool TakeModbusNumber(const std::string& text, uint16_t& out) {
    // Examples: "70000" and "-1" are refused, and "12ab" stores 12.
    const int64_t value = LeadingInt64(text);
    if (value < 0 || value > kMaxModbusNumber) return false;
    out = static_cast<uint16_t>(value);
    return true;
}

// One tag line, checked whole before any tag is touched.
struct TagLine {
    std::string name, description, item_id;
    ModbusMapping modbus;
};

// A number that fits the tag's 16-bit field, for each Modbus column.
bool TakeModbusNumbers(const std::vector<std::string>& f, ModbusMapping& m) {
    return TakeModbusNumber(f[kColFunction], m.function) &&
           TakeModbusNumber(f[kColAddress], m.address) &&
           TakeModbusNumber(f[kColFormat], m.format) &&
           TakeModbusNumber(f[kColBitOffset], m.bit_offset) &&
           TakeModbusNumber(f[kColUnit], m.unit);
}

// Whether the line can be stored as written; otherwise why not.
std::optional<CsvSkip> ReadTagLine(const CsvRecord& record, TagLine& line) {
    const std::vector<std::string>& f = record.fields;
    // The name is trimmed before its checks; the description and item id are kept untrimmed.
    if (!TakeText(TrimText(f[kColName]), line.name) || !NameLengthOk(line.name) ||
        !NameRuleOk(line.name)) {
        return CsvSkip::kName;
    }
    if (!TakeText(f[kColDescription], line.description) || !TakeText(f[kColItemId], line.item_id))
        return CsvSkip::kText;
    // Checks stop at the first failure and report it, in the order name, texts, Modbus.
    if (!TakeModbusNumbers(f, line.modbus)) return CsvSkip::kModbus;
    return std::nullopt;
}

bool AllBlank(const CsvRecord& record) {
    // Looks only at the kept fields, so a record whose kept fields are all blank counts as blank.
    return std::all_of(record.fields.begin(), record.fields.end(),
                       [](const std::string& f) { return TrimText(f).empty(); });
}

void SetFlag(int32_t& flags, int32_t bit, const std::string& word) {
    // Only "yes" in any ASCII case sets the bit; "NO", an empty field or anything else clears it.
    if (NameEquals(word, "yes")) {
        flags |= bit;
    } else {
        flags &= ~bit;
    }
}

void ApplyTagLine(const CsvRecord& record, TagLine& line, IBaseTag& tag) {
    const std::vector<std::string>& f = record.fields;
    SetFlag(tag.flags, kTagActive, f[kColActive]);
    // The flags and the kind come straight from the raw fields with no check, so any text is
    // accepted.
    tag.point_kind = KindOfWord(f[kColKind]);
    // The line's texts are moved out; ReadTagLine fills them again for the next record.
    tag.description = std::move(line.description);
    tag.item_id = std::move(line.item_id);
    SetFlag(tag.flags, kTagWritable, f[kColWritable]);
    // The reserved sixth number is not in the table and stays as it was.
    const uint16_t reserved = tag.modbus.reserved;
    tag.modbus = line.modbus;
    tag.modbus.reserved = reserved;
}

// Returns the untranslated key; DoneMessage passes it through Tr when it writes the list.
const char* SkipReason(CsvSkip why) {
    switch (why) {
        case CsvSkip::kFewFields:
            return TrNoop("少于12个字段");
        case CsvSkip::kNoNumber:
            return TrNoop("序号为空");
        case CsvSkip::kName:
            return TrNoop("名称无效");
        case CsvSkip::kText:
            return TrNoop("描述或ItemID无法保存");
        case CsvSkip::kModbus:
            return TrNoop("Modbus参数超出范围 0 - 65535");
    }
    return "";
}

void NoteSkip(CsvImportOutcome& outcome, size_t line, CsvSkip why) {
    ++outcome.skipped;
    // Only the first kCsvListedSkips lines are listed; the rest are only counted.
    if (outcome.skipped_lines.size() < kCsvListedSkips)
        outcome.skipped_lines.push_back({line, why});
}

std::string DoneMessage(const CsvImportOutcome& outcome) {
    std::string message =
        FormatText("%s\r\n\r\n%s:%d.\r\n%s:%d.", Tr("当前对象(页面)导入CSV点表完成.").c_str(),
                   Tr("本次导入标签点").c_str(), outcome.created, Tr("本次更新标签点").c_str(),
                   outcome.updated);
    if (outcome.skipped > 0) {
        message += FormatText("\r\n%s:%d.", Tr("本次跳过无效标签点").c_str(), outcome.skipped);
    }
    for (const CsvSkippedLine& s : outcome.skipped_lines) {
        message +=
            "\r\n" + FormatText(Tr("第%zu行: %s").c_str(), s.line, Tr(SkipReason(s.why)).c_str());
    }
    // Example: 30 skipped with 20 listed adds one line for the other 10.
    const size_t more = static_cast<size_t>(outcome.skipped) - outcome.skipped_lines.size();
    if (more > 0) message += "\r\n" + FormatText(Tr("另有%zu行被跳过.").c_str(), more);
    return message;
}

}  // namespace

std::string ExportCsvPointTable(const IBaseGroup& group) {
    std::string out;
    // An estimate per line; long texts let the string grow.
    out.reserve((group.tags.size() + 1) * kLineReserve);
    AppendHeader(out);
    int number = 0;
    // Numbers start at 1 in group order; import only checks that this column is not blank.
    for (const auto& tag : group.tags) AppendTagLine(out, ++number, *tag);
    return out;
}

CsvImportOutcome ImportCsvPointTable(std::string_view bytes, CRSGroup& group,
                                     ICsvImportQuestions& questions) {
    CsvImportOutcome outcome;
    const size_t lines = CountLines(bytes);
    // Both limits are checked before any parsing or question, so a refused file changes nothing.
    if (bytes.size() > kMaxCsvFileBytes || lines > kMaxCsvLines) {
        outcome.result = kCsvTooLarge;
        return outcome;
    }
    CsvRecordReader reader(bytes, kCsvColumns);
    CsvRecord record;
    // The header is checked before the question, so a wrong file never costs the group its tags.
    if (!reader.Next(record) || !IsHeader(record)) {
        outcome.result = kCsvFormatMismatch;
        outcome.message = Tr("该文件格式与导入格式不匹配,请先导出,修改编辑后导入!");
        return outcome;
    }
    // The group is cleared only after the header has matched and the user has agreed.
    if (questions.AskDeleteAllTags(Tr("是否先删除所有标签点?"))) {
        group.tags.clear();
        outcome.deleted_all = true;
    }
    // Rebuilt after the optional clear so the index matches the remaining tags; reserving one
    // entry per line keeps the import from rehashing.
    group.RebuildNameIndex();
    group.name_index.reserve(group.tags.size() + lines);
    group.tags.reserve(group.tags.size() + lines);
    TagLine line;
    while (reader.Next(record)) {
        // Blank lines are neither imported nor counted as skipped.
        if (record.count == 0 || AllBlank(record)) continue;  // a blank line or spreadsheet row
        if (record.count < kCsvMinFields) {
            NoteSkip(outcome, record.line, CsvSkip::kFewFields);
            continue;
        }
        if (TrimText(record.fields[kColNumber]).empty()) {
            NoteSkip(outcome, record.line, CsvSkip::kNoNumber);
            continue;
        }
        if (const std::optional<CsvSkip> why = ReadTagLine(record, line)) {
            NoteSkip(outcome, record.line, *why);
            continue;
        }
        // One look-up finds the tag or makes the index entry of the tag to be created.
        auto [entry, is_new] = group.name_index.try_emplace(AsciiLower(line.name), nullptr);
        if (is_new) {
            // The new tag is added and stored in the index slot that try_emplace just made.
            entry->second = static_cast<CRSTag*>(group.AddTag(group.NewTag()));
            entry->second->name = line.name;
            ++outcome.created;
        } else {
            ++outcome.updated;
        }
        // New and existing tags both take the line's values; an existing tag keeps the case of its
        // name.
        ApplyTagLine(record, line, *entry->second);
    }
    // The group is marked changed even when no line was applied.
    group.MarkChanged();
    outcome.message = DoneMessage(outcome);
    return outcome;
}

int ExportCsvFile(const std::string& path, const IBaseGroup& group) {
    // Any nonzero result of WriteFileAtomic becomes -1.
    return WriteFileAtomic(path, ExportCsvPointTable(group)) == 0 ? 0 : -1;
}

std::string CsvExportMessage(int result, const std::string& path, size_t tags) {
    if (result == 0) {
        return FormatText("%s %zu File=%s", Tr("CSV点表导出完成, 标签点数:").c_str(), tags,
                          path.c_str());
    }
    return FormatText("%s! Err=%d File=%s", Tr("CSV点表文件写入失败").c_str(), result,
                      path.c_str());
}

CsvImportOutcome ImportCsvFile(const std::string& path, CRSGroup& group,
                               ICsvImportQuestions& questions) {
    std::string bytes;
    ReadFailure why = ReadFailure::kNone;
    CsvImportOutcome outcome;
    // kMaxCsvFileBytes is passed as the read limit; a kTooLarge failure becomes kCsvTooLarge
    // below.
    if (ReadWholeFile(path, bytes, &why, kMaxCsvFileBytes) == 0) {
        outcome = ImportCsvPointTable(bytes, group, questions);
    } else {
        // A missing file and one that is too large get their own results; any other failure is
        // kCsvOpenFailed.
        outcome.result = why == ReadFailure::kMissing    ? kCsvFileMissing
                         : why == ReadFailure::kTooLarge ? kCsvTooLarge
                                                         : kCsvOpenFailed;
    }
    // File failures get their message here; a too-large result from ImportCsvPointTable also gets
    // the open-failed message, while a header mismatch keeps the message set there.
    if (outcome.result == kCsvFileMissing) {
        outcome.message = FormatText("%s File=%s", Tr("未找到CSV点表文件!").c_str(), path.c_str());
    } else if (outcome.result == kCsvOpenFailed || outcome.result == kCsvTooLarge) {
        outcome.message = FormatText("%s! Err=%d File=%s", Tr("CSV点表文件打开失败").c_str(),
                                     outcome.result, path.c_str());
    }
    return outcome;
}

std::string CsvFileName(std::string_view chosen) {
    constexpr std::string_view kExtension = ".csv";
    std::string name(chosen);
    // The extension is compared ignoring ASCII case, so "a.CSV" is kept as it is and "a" becomes
    // "a.csv".
    const bool has =
        name.size() >= kExtension.size() &&
        NameEquals(name.substr(name.size() - kExtension.size()), std::string(kExtension));
    if (!has) name.append(kExtension);
    return name;
}

}  // namespace kestrel
