#include "opcsim/address_space.h"

#include <algorithm>

namespace opcsim {

namespace {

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
        std::string_view path = items[i].branchPath;
        while (!path.empty()) {
            const size_t cut = path.find('.');
            b = &Child(*b, std::string(path.substr(0, cut)));
            path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
        }
        b->leaves.push_back(static_cast<int>(i));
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
