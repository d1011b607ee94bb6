#include "kestrel/project/column_widths.h"

#include <algorithm>

#include "common/archive.h"
#include "common/atomic_file.h"
#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_log.h"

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
bool HasDevice(const std::vector<std::unique_ptr<Device>>& devices, const std::string& name) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& d) { return NameEquals(d->name, name); });
}

// Gives each entry to its device; returns the entries that found none.
template <typename Device>
std::vector<ColumnWidthEntry> Apply(std::vector<ColumnWidthEntry> entries,
                                    std::vector<std::unique_ptr<Device>>& devices) {
    std::vector<ColumnWidthEntry> unmatched;
    for (auto& entry : entries) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const auto& d) { return NameEquals(d->name, entry.device); });
        if (it != devices.end())
            (*it)->column_widths = entry.widths;
        else
            unmatched.push_back(std::move(entry));
    }
    return unmatched;
}

// Every device in list order, then the kept entries no device of the model has taken.
template <typename Device>
std::vector<ColumnWidthEntry> Collect(const std::vector<std::unique_ptr<Device>>& devices,
                                      const std::vector<ColumnWidthEntry>& kept) {
    std::vector<ColumnWidthEntry> out;
    out.reserve(devices.size() + kept.size());
    for (const auto& d : devices) out.push_back({d->name, d->column_widths});
    for (const auto& entry : kept) {
        if (!HasDevice(devices, entry.device)) out.push_back(entry);
    }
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

ColumnWidthLists LoadColumnWidths(const std::string& project_dir, CRSManager& edit, CDb& run) {
    const std::string path = JoinPath(project_dir, kColumnWidthsFile);
    std::string bytes;
    if (ReadProjectFile(path, bytes, MissingFile::kQuiet) != 0) return {};
    ColumnWidthLists lists;
    const int r = DecodeColumnWidths(bytes, lists);
    if (r == kFileUnreadable) {
        LogProjectProblem(FormatText("列宽文件 %s 为空或版本未知, 已忽略", path.c_str()));
        return {};
    }
    if (r != 0) {
        LogProjectProblem(FormatText("列宽文件 %s 已损坏, 只使用了损坏前的 %zu 个设备",
                                     path.c_str(), lists.edit.size() + lists.run.size()));
    }
    return {Apply(std::move(lists.edit), edit.devices), Apply(std::move(lists.run), run.devices)};
}

void SaveColumnWidths(const std::string& project_dir, const CRSManager& edit, const CDb& run,
                      const ColumnWidthLists& unmatched) {
    const ColumnWidthLists lists{Collect(edit.devices, unmatched.edit),
                                 Collect(run.devices, unmatched.run)};
    const std::string path = JoinPath(project_dir, kColumnWidthsFile);
    if (WriteFileAtomic(path, EncodeColumnWidths(lists)) != 0)
        LogProjectProblem(FormatText("无法写入列宽文件 %s", path.c_str()));
}

}  // namespace kestrel
