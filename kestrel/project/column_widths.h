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

// Read once after both models loaded, written once at shutdown. A file that is unreadable or
// damaged is logged (a missing one is normal). Returns the entries that matched no device of
// the models: a device whose view was not loaded (a project list that could not be read) keeps
// its widths when they are handed back to the save.
ColumnWidthLists LoadColumnWidths(const std::string& project_dir, CRSManager& edit, CDb& run);
void SaveColumnWidths(const std::string& project_dir, const CRSManager& edit, const CDb& run,
                      const ColumnWidthLists& unmatched = {});

}  // namespace kestrel
