#pragma once
// The browse tree of one device's address space as the tag selection window holds it: branches
// with their leaves and sub-branches, the pages a branch's leaves are cut into, and the filters
// of a query. Texts are UTF-8. A tree belongs to whoever holds it; while a browse job of
// CRSOPCLinker works on a branch, the job does.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/opc/variant.h"

namespace kestrel {

class CFXBranch;

struct CFXLeaf {
    CFXBranch* parent = nullptr;
    std::string name;     // browse name
    std::string item_id;  // empty until resolved
    int32_t validated = 0;
    uint16_t data_type = 0;      // canonical VARTYPE
    uint16_t access_rights = 0;  // 1 read, 2 write, 3 both
    std::vector<std::string> access_paths;
};

struct CFXPage {
    CFXBranch* branch = nullptr;
    int index = 0;
    std::vector<CFXLeaf*> leaves;
};

// Branch flags.
constexpr int32_t kBranchLeavesLoaded = 0x1;
constexpr int32_t kBranchBranchesLoaded = 0x2;

// Page sizes of the leaf list.
constexpr int kPageSizeDefault = 1000;
constexpr int kPageSizeMin = 20;
constexpr int kPageSizeMax = 2000;
// Whether a page size typed by the user is taken.
constexpr bool PageSizeAccepted(int size) {
    return size >= kPageSizeMin && size <= kPageSizeMax;
}

enum class PageMove { kFirst, kPrevious, kNext, kLast };

class CFXBranch {
  public:
    explicit CFXBranch(std::string name = "root", CFXBranch* parent = nullptr)
        : name(std::move(name)), parent(parent) {}
    CFXBranch(const CFXBranch&) = delete;
    CFXBranch& operator=(const CFXBranch&) = delete;

    CFXLeaf* AddLeaf(std::string leaf_name);
    CFXBranch* AddBranch(std::string branch_name);
    // Drops leaves, sub-branches, pages and flags (the branch is browsed anew).
    void ClearContent();
    // The names from the first level down joined by "." (empty for the root).
    std::string Path() const;
    const CFXBranch& Root() const;

    // Cuts the leaves whose browse name contains `filter` (case-sensitive; empty matches all)
    // into pages of `page_size`, in leaf order; without matching leaves there is one empty page.
    // The current page stays where it was when it still exists, else goes to the last.
    void Paginate(std::string_view filter, int page_size);
    int PageCount() const { return static_cast<int>(pages.size()); }
    const CFXPage& CurrentPage() const { return pages[static_cast<size_t>(current_page)]; }
    bool CanMove(PageMove move) const;
    void Move(PageMove move);       // stops at the ends
    bool GoToPage(int index);       // false (nothing moves) when out of range
    std::string PageLabel() const;  // "%d / %d": page number from 1, page count

    std::string name;
    CFXBranch* parent;
    // An OPC UA branch's NodeId text, once browsed (tree.dat does not keep it); empty for the
    // root and for an OPC DA branch, which the server finds by its path.
    std::string node_id;
    int32_t flags = 0;
    std::vector<std::unique_ptr<CFXLeaf>> leaves;
    std::vector<std::unique_ptr<CFXBranch>> branches;
    std::vector<CFXPage> pages{CFXPage{this, 0, {}}};
    int current_page = 0;
};

// What a query asks for.
struct BrowseFilter {
    std::string text;  // the server's name filter; may be empty
    bool want_leaves = true;
    bool want_branches = true;
    VARTYPE data_type = VT_EMPTY;  // 0 = any
    uint32_t access_rights = 0;    // 0 any, 1 readable, 2 writable, 3 both
};

struct FilterChoice {
    const char* text;
    uint32_t value;
};
inline constexpr std::array<FilterChoice, 12> kDataTypeChoices{{{"Native", 0},
                                                                {"Boolean", 11},
                                                                {"Byte", 17},
                                                                {"Char", 16},
                                                                {"Word", 18},
                                                                {"Short", 2},
                                                                {"DWord", 19},
                                                                {"Long", 3},
                                                                {"Float", 4},
                                                                {"Double", 5},
                                                                {"String", 8},
                                                                {"Date", 7}}};
inline constexpr std::array<FilterChoice, 4> kAccessChoices{
    {{"All", 0}, {"Read", 1}, {"Write", 2}, {"R/W", 3}}};

// The columns the leaf list shows: name, item id, "YES" when validated, and when validated the
// data type, the access rights ("R", "W", "RW" or "*") and the access paths joined by ";".
std::array<std::string, 6> LeafColumns(const CFXLeaf& leaf);

}  // namespace kestrel
