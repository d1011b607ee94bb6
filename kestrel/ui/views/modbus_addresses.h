#pragma once
// The Modbus addresses of the edit project as the window checks and assigns them: the register
// map of a Modbus channel holds the tags of every device, so overlaps are looked for across every
// loaded point table, not only the group on show.
#include <cstddef>
#include <unordered_set>
#include <vector>

namespace kestrel {

class CRSGroup;
class IBaseTag;

// Every tag of the loaded point tables of the project `group` belongs to: its own device's first,
// then the other devices'.
std::vector<const IBaseTag*> ProjectTagsOf(const CRSGroup& group);

// The tags of the project of `group` whose Modbus addresses overlap another's.
std::unordered_set<const IBaseTag*> OverlappingProjectTags(const CRSGroup& group);

// The last `count` tags of `group` (just added) go on the next free addresses of the group's
// area: the function and unit of its last other served tag, else those of a new tag.
void PlaceAddedTags(CRSGroup& group, size_t count);

}  // namespace kestrel
