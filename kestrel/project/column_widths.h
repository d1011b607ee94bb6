#pragma once
// hmi.edi: the column widths of the point-table views, per device of both models.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class CRSManager;
class CDb;

// Column widths of a point-table view.
struct CColumnWidths {
    int32_t initialised = 0;
    std::vector<uint16_t> widths = std::vector<uint16_t>(18, 80);
    void Set(size_t column, int width);  // clamped to 10..600
};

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

// The widths of the views of both models, by device name: an apply replaces the device objects,
// not what the user set for them, and a device whose view was not loaded (a project list that
// could not be read) keeps its widths until they are written back.
class CColumnWidthTable {
  public:
    // Created with the defaults on first use; the reference lives as long as the table.
    CColumnWidths& Edit(const std::string& device) { return Find(edit_, device); }
    CColumnWidths& Run(const std::string& device) { return Find(run_, device); }
    // A renamed edit device takes its widths along.
    void RenameEdit(const std::string& from, const std::string& to);

    // The entries in file order, the ones added since at the end.
    const std::deque<ColumnWidthEntry>& EditEntries() const { return edit_; }
    const std::deque<ColumnWidthEntry>& RunEntries() const { return run_; }
    void Assign(ColumnWidthLists lists);

  private:
    static CColumnWidths& Find(std::deque<ColumnWidthEntry>& list, const std::string& device);
    std::deque<ColumnWidthEntry> edit_;
    std::deque<ColumnWidthEntry> run_;
};

// Read once at start, written once at shutdown. A file that is unreadable or damaged is logged
// (a missing one is normal). The save writes the devices of each model in list order, then the
// entries no device of that model has.
void LoadColumnWidths(const std::string& project_dir, CColumnWidthTable& table);
void SaveColumnWidths(const std::string& project_dir, const CRSManager& edit, const CDb& run,
                      const CColumnWidthTable& table);

}  // namespace kestrel
