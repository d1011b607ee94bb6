/*
 * Reads and writes hmi.edi, a binary file of point-table column widths kept per device for the
 * edit and the run models, and holds them in memory in CColumnWidthTable. The file is a version
 * number followed by two lists, edit then run; each entry is a GBK device name, an initialised
 * flag, a 16-bit count and that many 16-bit widths. Loading decodes into ColumnWidthLists and
 * hands them to the table. Saving rebuilds each list from the model's current devices plus the
 * entries no device has. The table's deques keep the references handed out by Edit and Run valid
 * while entries are appended.
 */
#include "kestrel/project/column_widths.h"

#include <algorithm>

#include "common/archive.h"
#include "common/atomic_file.h"
#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_log.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

// The fewest bytes one entry can take; it caps the entry count by what is left of the input.
constexpr size_t kMinEntryBytes = 2 + 4 + 2;

bool ReadWidths(CFSArchive& ar, CColumnWidths& out) {
    CColumnWidths w;
    uint16_t count = 0;
    // Everything is read into a local and moved out only on success, so a failed entry leaves
    // `out` as it was.
    if (!ar.ReadI32(w.initialised) || !ar.ReadU16(count)) return false;
    // Example: with 10 bytes left, at most 5 widths can follow, so a count of 6 is refused before
    // assign.
    if (count > ar.Remaining() / 2) return false;  // never allocate beyond the bytes
    w.widths.assign(count, 0);
    // The result of each width read is not checked here; the archive's error state is checked once
    // after the loop.
    for (auto& width : w.widths) ar.ReadU16(width);
    if (ar.Error()) return false;
    out = std::move(w);
    return true;
}

bool ReadList(CFSArchive& ar, std::vector<ColumnWidthEntry>& out) {
    int32_t count = 0;
    if (!ar.ReadI32(count)) return false;
    // A negative count, or one that could not fit in the remaining bytes at kMinEntryBytes each,
    // is refused before the loop.
    if (count < 0 || static_cast<size_t>(count) > ar.Remaining() / kMinEntryBytes) return false;
    for (int32_t i = 0; i < count; ++i) {
        ColumnWidthEntry entry;
        std::string raw;
        // An entry that ends early returns false with the complete entries already pushed, which
        // is how a damaged file keeps its earlier devices.
        if (!ar.ReadString(raw) || !ReadWidths(ar, entry.widths)) return false;
        entry.device = FromGbk(raw);
        out.push_back(std::move(entry));
    }
    return true;
}

void WriteList(CFSArchive& ar, const std::vector<ColumnWidthEntry>& list) {
    ar.WriteI32(static_cast<int32_t>(list.size()));
    for (const auto& entry : list) {
        // Writes the layout ReadList and ReadWidths expect: name, flag, count, widths.
        ar.WriteString(ToGbk(entry.device));
        ar.WriteI32(entry.widths.initialised);
        ar.WriteU16(static_cast<uint16_t>(entry.widths.widths.size()));
        for (uint16_t w : entry.widths.widths) ar.WriteU16(w);
    }
}

// Every device in list order (its entry or the defaults), then the entries no device has.
template <typename Device>
std::vector<ColumnWidthEntry> Collect(const std::vector<std::unique_ptr<Device>>& devices,
                                      const std::deque<ColumnWidthEntry>& entries) {
    std::vector<ColumnWidthEntry> out;
    out.reserve(devices.size() + entries.size());
    // Linear search per device; names match ASCII case-insensitively through NameEquals.
    auto entry_of = [&](const std::string& name) -> const ColumnWidthEntry* {
        for (const auto& e : entries)
            if (NameEquals(e.device, name)) return &e;
        return nullptr;
    };
    for (const auto& d : devices) {
        const ColumnWidthEntry* e = entry_of(d->name);
        // A device without an entry is written with the defaults: initialised 0 and 18 columns of
        // 80.
        out.push_back({d->name, e != nullptr ? e->widths : CColumnWidths{}});
    }
    for (const auto& e : entries) {
        const bool has_device = std::any_of(devices.begin(), devices.end(), [&](const auto& d) {
            return NameEquals(d->name, e.device);
        });
        // Entries of devices not in this model are kept, so widths survive while a device list
        // could not be loaded.
        if (!has_device) out.push_back(e);
    }
    return out;
}

}  // namespace

int DecodeColumnWidths(std::string_view bytes, ColumnWidthLists& out) {
    // Cleared first, so after a damaged read `out` holds only the entries decoded before the
    // damage.
    out = {};
    CFSArchive ar(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    int32_t version = 0;
    // A short file or another version is kFileUnreadable; a failure after the version is
    // kFileDamaged.
    if (!ar.ReadI32(version) || version != kColumnWidthsVersion) return kFileUnreadable;
    if (!ReadList(ar, out.edit) || !ReadList(ar, out.run)) return kFileDamaged;
    return 0;
}

std::string EncodeColumnWidths(const ColumnWidthLists& lists) {
    CFSArchive ar;
    ar.WriteI32(kColumnWidthsVersion);
    WriteList(ar, lists.edit);
    WriteList(ar, lists.run);
    return std::string(reinterpret_cast<const char*>(ar.Data()), ar.Size());
}

void CColumnWidths::Set(size_t column, int width) {
    // Example: Set(20, 5) on 18 widths adds columns 18 to 20 at 80, then stores 10 at column 20
    // after clamping.
    if (column >= widths.size()) widths.resize(column + 1, 80);  // a missing entry reads as 80
    widths[column] = static_cast<uint16_t>(std::clamp(width, 10, 600));
}

CColumnWidths& CColumnWidthTable::Find(std::deque<ColumnWidthEntry>& list,
                                       const std::string& device) {
    for (auto& entry : list)
        if (NameEquals(entry.device, device)) return entry.widths;
    list.push_back({device, CColumnWidths{}});
    return list.back().widths;
}

void CColumnWidthTable::RenameEdit(const std::string& from, const std::string& to) {
    // Names that differ only in ASCII case count as the same, and nothing changes.
    if (NameEquals(from, to)) return;
    auto named = [this](const std::string& name) {
        return std::find_if(edit_.begin(), edit_.end(),
                            [&](const ColumnWidthEntry& e) { return NameEquals(e.device, name); });
    };
    auto source = named(from);
    if (source == edit_.end()) return;
    // When `to` already has an entry, it takes the source's widths and the source entry stays
    // under the old name; otherwise the source entry is renamed.
    auto target = named(to);
    // Entries are not erased: a view may hold a reference to one.
    if (target != edit_.end())
        target->widths = source->widths;
    else
        source->device = to;
}

void CColumnWidthTable::Assign(ColumnWidthLists lists) {
    // Both deques are replaced whole, so references handed out earlier by Edit or Run no longer
    // point into the table.
    edit_.assign(std::make_move_iterator(lists.edit.begin()),
                 std::make_move_iterator(lists.edit.end()));
    run_.assign(std::make_move_iterator(lists.run.begin()),
                std::make_move_iterator(lists.run.end()));
}

void LoadColumnWidths(const std::string& project_dir, CColumnWidthTable& table) {
    const std::string path = JoinPath(project_dir, kColumnWidthsFile);
    std::string bytes;
    // Any nonzero read result returns with the table unchanged.
    if (ReadProjectFile(path, bytes, MissingFile::kQuiet) != 0) return;
    ColumnWidthLists lists;
    const int r = DecodeColumnWidths(bytes, lists);
    if (r == kFileUnreadable) {
        LogProjectProblem(FormatText("列宽文件 %s 为空或版本未知, 已忽略", path.c_str()));
        return;
    }
    // A damaged file still loads: the entries before the damage are assigned and their count is
    // logged.
    if (r != 0) {
        LogProjectProblem(FormatText("列宽文件 %s 已损坏, 只使用了损坏前的 %zu 个设备",
                                     path.c_str(), lists.edit.size() + lists.run.size()));
    }
    table.Assign(std::move(lists));
}

void SaveColumnWidths(const std::string& project_dir, const CRSManager& edit, const CDb& run,
                      const CColumnWidthTable& table) {
    // Built from the current device lists, so the file order follows the models, not the table.
    const ColumnWidthLists lists{Collect(edit.devices, table.EditEntries()),
                                 Collect(run.devices, table.RunEntries())};
    const std::string path = JoinPath(project_dir, kColumnWidthsFile);
    // A failed write is only logged; the caller gets no result.
    if (WriteFileAtomic(path, EncodeColumnWidths(lists)) != 0)
        LogProjectProblem(FormatText("无法写入列宽文件 %s", path.c_str()));
}

}  // namespace kestrel
