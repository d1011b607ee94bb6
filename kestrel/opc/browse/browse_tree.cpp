/*
 * Builds and pages the browse tree. Branches own their leaves and sub-branches through unique_ptr,
 * and each child keeps a raw parent pointer, which Path and Root walk. Paginate fills pages with
 * raw leaf pointers, and these stay valid until ClearContent drops the leaves. Each rebuild leaves
 * at least one page, so CurrentPage, PageLabel and the moves always have a page to index.
 */
#include "kestrel/opc/browse/browse_tree.h"

#include <algorithm>

#include "common/format.h"
#include "kestrel/opc/link/value_convert.h"

namespace kestrel {

CFXLeaf* CFXBranch::AddLeaf(std::string leaf_name) {
    auto leaf = std::make_unique<CFXLeaf>();
    leaf->parent = this;
    leaf->name = std::move(leaf_name);
    leaves.push_back(std::move(leaf));
    return leaves.back().get();
}

CFXBranch* CFXBranch::AddBranch(std::string branch_name) {
    branches.push_back(std::make_unique<CFXBranch>(std::move(branch_name), this));
    return branches.back().get();
}

void CFXBranch::ClearContent() {
    flags = 0;
    leaves.clear();
    branches.clear();
    // One empty page rather than none, so CurrentPage and PageCount() - 1 stay valid after a
    // clear.
    pages.assign(1, CFXPage{this, 0, {}});
    current_page = 0;
}

std::string CFXBranch::Path() const {
    if (!parent) return std::string();
    const std::string above = parent->Path();
    // The root's own name is left out: root → "Dev" → "Sub" gives "Dev.Sub", and a first-level
    // branch gives just "Dev".
    return above.empty() ? name : above + "." + name;
}

const CFXBranch& CFXBranch::Root() const {
    const CFXBranch* b = this;
    while (b->parent) b = b->parent;
    return *b;
}

void CFXBranch::Paginate(std::string_view filter, int page_size) {
    // Out-of-range sizes are clamped rather than refused: 5 becomes 20 and 5000 becomes 2000. With
    // size 20 and 45 matching leaves, the pages hold 20, 20 and 5.
    const size_t size = static_cast<size_t>(std::clamp(page_size, kPageSizeMin, kPageSizeMax));
    pages.clear();
    for (const auto& leaf : leaves) {
        if (!filter.empty() && leaf->name.find(filter) == std::string::npos) continue;
        if (pages.empty() || pages.back().leaves.size() == size)
            pages.push_back(CFXPage{this, static_cast<int>(pages.size()), {}});
        pages.back().leaves.push_back(leaf.get());
    }
    if (pages.empty()) pages.push_back(CFXPage{this, 0, {}});
    // With current_page 4 and three pages, current_page becomes 2.
    current_page = std::min(current_page, PageCount() - 1);
}

bool CFXBranch::CanMove(PageMove move) const {
    const bool at_first = current_page == 0;
    const bool at_last = current_page == PageCount() - 1;
    // With a single page, every move is refused.
    return (move == PageMove::kFirst || move == PageMove::kPrevious) ? !at_first : !at_last;
}

void CFXBranch::Move(PageMove move) {
    switch (move) {
        case PageMove::kFirst:
            current_page = 0;
            break;
        case PageMove::kPrevious:
            current_page = std::max(current_page - 1, 0);
            break;
        case PageMove::kNext:
            current_page = std::min(current_page + 1, PageCount() - 1);
            break;
        case PageMove::kLast:
            current_page = PageCount() - 1;
            break;
    }
}

bool CFXBranch::GoToPage(int index) {
    if (index < 0 || index >= PageCount()) return false;
    current_page = index;
    return true;
}

std::string CFXBranch::PageLabel() const {
    return FormatText("%d / %d", current_page + 1, PageCount());
}

std::array<std::string, 6> LeafColumns(const CFXLeaf& leaf) {
    std::array<std::string, 6> row{leaf.name, leaf.item_id, "", "", "", ""};
    if (!leaf.validated) return row;
    row[2] = "YES";
    row[3] = VariantTypeName(leaf.data_type);
    static constexpr const char* kRights[] = {"*", "R", "W", "RW"};
    // Rights outside 0-3 show "*", as 0 does; 3 shows "RW".
    row[4] = leaf.access_rights <= 3 ? kRights[leaf.access_rights] : "*";
    // Paths "A" and "B" give "A;B".
    for (const std::string& path : leaf.access_paths) row[5] += (row[5].empty() ? "" : ";") + path;
    return row;
}

}  // namespace kestrel
