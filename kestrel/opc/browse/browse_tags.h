#pragma once
// How browsed leaves become tags of an edit group, and how a group's tags are checked against
// the server. Edit-model work: main thread.
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/opc/browse/browse_progress.h"
#include "kestrel/opc/browse/browse_tree.h"

namespace kestrel {

class CRSGroup;
class CRSTag;
class IBrowseLinker;

// A tag name from a browse name or item id: every ASCII punctuation character and the space
// (0x20-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7B-0x7E) becomes "_", then the name is trimmed.
std::string TagNameFromBrowse(std::string_view text);

// Appends one tag per leaf, in order, named by its item id (`item_id_as_name`) or its browse
// name; a leaf whose name is empty or already taken in the group (any letter case) is skipped.
// Marks the device modified when it added any. Returns how many were added.
size_t add_leaves_as_tags(CRSGroup& group, const std::vector<const CFXLeaf*>& leaves,
                          bool item_id_as_name);

// validate_tags in three steps, so the validation itself can run while the window stays live:
// Prepare (main thread) clears the validated flag of the given tags without an item id and makes
// one leaf per tag with one; the leaves go to IBrowseLinker::validate_items; Finish (main thread)
// gives every such tag the result of its leaf and marks the group's device modified.
struct TagValidation {
    std::vector<CRSTag*> tags;
    std::vector<std::unique_ptr<CFXLeaf>> leaves;  // one per tag
    std::vector<CFXLeaf*> Leaves() const;
};
TagValidation PrepareTagValidation(const std::vector<CRSTag*>& tags);
// Returns how many tags were validated.
size_t FinishTagValidation(CRSGroup& group, const TagValidation& validation);

// validate_tags as a job of the browse connection, for a caller whose windows stay live while it
// runs: Start logs "Validate tags....", prepares the tags and hands their leaves to
// validate_items; the job owns the leaves, so a caller that stops waiting leaves nothing dangling.
// Once `result` is ready, End gives the tags their results and logs "Validate tags:%d completed."
// (returning how many were validated); a caller that stopped waiting skips End and the tags stay
// as they were.
struct TagValidationJob {
    std::shared_ptr<TagValidation> validation;
    std::future<int> result;
};
TagValidationJob StartTagValidation(const std::vector<CRSTag*>& tags, IBrowseLinker& linker,
                                    IBrowseProgress* progress);
size_t EndTagValidation(CRSGroup& group, const TagValidationJob& job, IBrowseLinker& linker,
                        IBrowseProgress* progress);

// The whole of validate_tags for `tags` of `group` (the view hands over its current page),
// waiting for the browse connection, which is connected first when needed. "Validate tags...."
// and "Validate tags:%d completed." are logged as configuration records and shown in `progress`.
// Returns how many tags were validated.
size_t validate_tags(CRSGroup& group, const std::vector<CRSTag*>& tags, IBrowseLinker& linker,
                     IBrowseProgress* progress);

}  // namespace kestrel
