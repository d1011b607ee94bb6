/*
 * Pastes numbered copies of a chosen tag into a group and deletes tags in bulk; both keep the
 * group's name index current and mark it changed. The source keeps its name split into text and a
 * trailing number, and that number only moves forward across pastes.
 */
#include "kestrel/ui/views/tag_clipboard.h"

#include <algorithm>
#include <unordered_set>

#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/name_rules.h"
#include "kestrel/ui/views/cell_rules.h"

namespace kestrel {

void CTagCopySource::Set(const IBaseTag* tag) {
    tag_ = tag;
    if (tag != nullptr) name_ = SplitTrailingNumber(tag->name);
}

CRSTag* CTagCopySource::Paste(CRSGroup& group) {
    if (tag_ == nullptr) return nullptr;
    std::string name;
    do {
        // The number rises before each try and stays raised, so taken names are skipped: Tag007
        // with Tag009 taken gives Tag008, then Tag010.
        name = JoinNumberedText(name_, ++name_.number);
    } while (group.FindTag(name) != nullptr);
    if (!NameLengthOk(name)) return nullptr;
    auto tag = std::make_unique<CRSTag>();
    CopyTagSettings(*tag, *tag_);
    tag->name = name;
    tag->description = tag_->description;
    auto* added = static_cast<CRSTag*>(group.AddTag(std::move(tag)));
    group.name_index.try_emplace(AsciiLower(name), added);
    MarkGroupChanged(group);
    return added;
}

size_t DeleteTags(CRSGroup& group, const std::vector<IBaseTag*>& victims) {
    const std::unordered_set<const IBaseTag*> gone(victims.begin(), victims.end());
    const size_t before = group.tags.size();
    std::erase_if(group.tags, [&](const auto& tag) { return gone.count(tag.get()) != 0; });
    const size_t removed = before - group.tags.size();
    if (removed == 0) return 0;
    group.RebuildNameIndex();
    MarkGroupChanged(group);
    return removed;
}

}  // namespace kestrel
