#pragma once
// The browse tree of the simulation server, built once from the item list.
#include <string>
#include <string_view>
#include <vector>

#include "opcsim/sim_config.h"

namespace opcsim {

struct SimBranch {
    std::string name;
    std::vector<SimBranch> children;  // in file order
    std::vector<int> leaves;          // item indices, in file order
};

class AddressSpace {
  public:
    explicit AddressSpace(const std::vector<SimItemDef>& items);
    const SimBranch& root() const { return root_; }
    // The branch at `path` (names from the first level down); null when there is none.
    const SimBranch* Find(const std::vector<std::string>& path) const;
    // Moves `position` down along a dotted text of branch names, where a branch's own name may
    // hold dots; false (position unchanged) when the text names no branch below it.
    bool Descend(std::vector<std::string>& position, std::string_view dotted) const;
    // An item's branch names from the first level down.
    static std::vector<std::string> BranchNames(const SimItemDef& item);

  private:
    static bool Match(const SimBranch& from, std::string_view dotted,
                      std::vector<std::string>& names);
    SimBranch root_;
};

// Browse filter: '*' matches any run of characters, '?' one character; empty matches all.
bool MatchesFilter(std::u16string_view name, std::u16string_view filter);

}  // namespace opcsim
