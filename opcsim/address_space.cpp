/*
 * Builds the simulation server's browse tree from the item list and answers path lookups on it.
 * The constructor walks each item's branch names from the root and creates branches on first use
 * through Child, so children and leaves keep file order. Find follows an exact list of names.
 * Descend resolves dotted client text through Match, which allows a branch name that itself holds
 * dots. MatchesFilter is the wildcard test applied to browse names.
 */
#include "opcsim/address_space.h"

#include <algorithm>

namespace opcsim {

namespace {

// Returns the child with this name, or appends an empty one when there is none. The reference
// points into parent.children, so it stays valid only until that vector grows again.
SimBranch& Child(SimBranch& parent, const std::string& name) {
    auto it = std::find_if(parent.children.begin(), parent.children.end(),
                           [&](const SimBranch& b) { return b.name == name; });
    if (it != parent.children.end()) return *it;
    parent.children.push_back(SimBranch{name, {}, {}});
    return parent.children.back();
}

}  // namespace

AddressSpace::AddressSpace(const std::vector<SimItemDef>& items) {
    root_.name = "root";
    for (size_t i = 0; i < items.size(); ++i) {
        SimBranch* b = &root_;
        // Items with the same branch names share one branch: two items under {"Plant","Boiler"}
        // both land in Boiler's leaves, each stored as its index in items.
        for (const std::string& name : BranchNames(items[i])) b = &Child(*b, name);
        b->leaves.push_back(static_cast<int>(i));
    }
}

std::vector<std::string> AddressSpace::BranchNames(const SimItemDef& item) {
    // Stored parts take precedence. Otherwise branchPath is split at every dot, so "Plant.Boiler"
    // gives {"Plant","Boiler"}, and an empty path gives no names, meaning the root.
    if (!item.branchParts.empty() || item.branchPath.empty()) return item.branchParts;
    std::vector<std::string> names;
    std::string_view path = item.branchPath;
    while (!path.empty()) {
        const size_t cut = path.find('.');
        names.emplace_back(path.substr(0, cut));
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    }
    return names;
}

bool AddressSpace::Descend(std::vector<std::string>& position, std::string_view dotted) const {
    const SimBranch* here = Find(position);
    if (!here || dotted.empty()) return false;
    std::vector<std::string> below;
    // Match adds names only on success, so position changes only when the whole text resolves.
    if (!Match(*here, dotted, below)) return false;
    position.insert(position.end(), below.begin(), below.end());
    return true;
}

bool AddressSpace::Match(const SimBranch& from, std::string_view dotted,
                         std::vector<std::string>& names) {
    // The longest child name that the text starts with first, so a branch named "A.B" is found
    // whether the client sends "A.B" alone or with more names after it.
    size_t end = dotted.size();
    while (true) {
        const std::string_view head = dotted.substr(0, end);
        auto it = std::find_if(from.children.begin(), from.children.end(),
                               [&](const SimBranch& c) { return c.name == head; });
        if (it != from.children.end()) {
            names.emplace_back(head);
            if (end == dotted.size() || Match(*it, dotted.substr(end + 1), names)) return true;
            names.pop_back();
        }
        if (end == 0) return false;
        // Backs off to the previous dot. For "A.B.C" the heads tried are "A.B.C", then "A.B", then
        // "A", and each found head must also match the rest of the text below it.
        const size_t dot = dotted.rfind('.', end - 1);
        if (dot == std::string_view::npos) return false;
        end = dot;
    }
}

const SimBranch* AddressSpace::Find(const std::vector<std::string>& path) const {
    const SimBranch* b = &root_;
    for (const std::string& name : path) {
        auto it = std::find_if(b->children.begin(), b->children.end(),
                               [&](const SimBranch& c) { return c.name == name; });
        if (it == b->children.end()) return nullptr;
        b = &*it;
    }
    return b;
}

bool MatchesFilter(std::u16string_view name, std::u16string_view filter) {
    if (filter.empty()) return true;
    // Iterative wildcard match with backtracking to the last '*'.
    size_t n = 0, f = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (f < filter.size() && (filter[f] == u'?' || filter[f] == name[n])) {
            ++n;
            ++f;
        } else if (f < filter.size() && filter[f] == u'*') {
            star = f++;
            mark = n;
        } else if (star != std::u16string_view::npos) {
            f = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (f < filter.size() && filter[f] == u'*') ++f;
    return f == filter.size();
}

}  // namespace opcsim
