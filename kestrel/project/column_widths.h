#pragma once
// hmi.edi: the column widths of the point-table views, per device of both models.
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/tagdb/model.h"

namespace kestrel {

constexpr const char* kColumnWidthsFile = "hmi.edi";
constexpr int32_t kColumnWidthsVersion = 1;

struct ColumnWidthEntry {
    std::string device;  // matched by name, ASCII case-insensitively
    CColumnWidths widths;
};

struct ColumnWidthLists {
    std::vector<ColumnWidthEntry> edit;
    std::vector<ColumnWidthEntry> run;
};

// Bytes -> lists. 0; -1 empty or another version; -2 the bytes end inside an entry (the
// complete entries before it are kept).
int DecodeColumnWidths(std::string_view bytes, ColumnWidthLists& out);
std::string EncodeColumnWidths(const ColumnWidthLists& lists);

// Read once after both models loaded, written once at shutdown; failures are silent.
void LoadColumnWidths(const std::string& project_dir, CRSManager& edit, CDb& run);
void SaveColumnWidths(const std::string& project_dir, const CRSManager& edit, const CDb& run);

}  // namespace kestrel
