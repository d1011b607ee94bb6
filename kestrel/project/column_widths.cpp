#include "kestrel/project/column_widths.h"

#include <algorithm>

#include "common/archive.h"
#include "common/atomic_file.h"
#include "common/text_codec.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/file_result.h"

namespace kestrel {

namespace {

constexpr size_t kMinEntryBytes = 2 + 4 + 2;

bool ReadWidths(CFSArchive& ar, CColumnWidths& out) {
    CColumnWidths w;
    uint16_t count = 0;
    if (!ar.ReadI32(w.initialised) || !ar.ReadU16(count)) return false;
    if (count > ar.Remaining() / 2) return false;  // never allocate beyond the bytes
    w.widths.assign(count, 0);
    for (auto& width : w.widths) ar.ReadU16(width);
    if (ar.Error()) return false;
    out = std::move(w);
    return true;
}

bool ReadList(CFSArchive& ar, std::vector<ColumnWidthEntry>& out) {
    int32_t count = 0;
    if (!ar.ReadI32(count)) return false;
    if (count < 0 || static_cast<size_t>(count) > ar.Remaining() / kMinEntryBytes) return false;
    for (int32_t i = 0; i < count; ++i) {
        ColumnWidthEntry entry;
        std::string raw;
        if (!ar.ReadString(raw) || !ReadWidths(ar, entry.widths)) return false;
        entry.device = FromGbk(raw);
        out.push_back(std::move(entry));
    }
    return true;
}

void WriteList(CFSArchive& ar, const std::vector<ColumnWidthEntry>& list) {
    ar.WriteI32(static_cast<int32_t>(list.size()));
    for (const auto& entry : list) {
        ar.WriteString(ToGbk(entry.device));
        ar.WriteI32(entry.widths.initialised);
        ar.WriteU16(static_cast<uint16_t>(entry.widths.widths.size()));
        for (uint16_t w : entry.widths.widths) ar.WriteU16(w);
    }
}

template <typename Device>
void Apply(const std::vector<ColumnWidthEntry>& entries,
           std::vector<std::unique_ptr<Device>>& devices) {
    for (const auto& entry : entries) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const auto& d) { return NameEquals(d->name, entry.device); });
        if (it != devices.end()) (*it)->column_widths = entry.widths;
    }
}

template <typename Device>
std::vector<ColumnWidthEntry> Collect(const std::vector<std::unique_ptr<Device>>& devices) {
    std::vector<ColumnWidthEntry> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back({d->name, d->column_widths});
    return out;
}

}  // namespace

int DecodeColumnWidths(std::string_view bytes, ColumnWidthLists& out) {
    out = {};
    CFSArchive ar(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    int32_t version = 0;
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

void LoadColumnWidths(const std::string& project_dir, CRSManager& edit, CDb& run) {
    std::string bytes;
    if (ReadWholeFile(JoinPath(project_dir, kColumnWidthsFile), bytes) != 0) return;
    ColumnWidthLists lists;
    if (DecodeColumnWidths(bytes, lists) == -1) return;
    Apply(lists.edit, edit.devices);
    Apply(lists.run, run.devices);
}

void SaveColumnWidths(const std::string& project_dir, const CRSManager& edit, const CDb& run) {
    ColumnWidthLists lists{Collect(edit.devices), Collect(run.devices)};
    WriteFileAtomic(JoinPath(project_dir, kColumnWidthsFile), EncodeColumnWidths(lists));
}

}  // namespace kestrel
