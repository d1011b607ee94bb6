/*
 * Turns browsed leaves into tags of a group and checks existing tags against the server.
 * add_leaves_as_tags copies each leaf's item data into a new tag named by TagNameFromBrowse.
 * Validation runs in steps. PrepareTagValidation builds one scratch leaf per tag that has an item
 * id, and StartTagValidation posts those leaves through validate_items. Once the future is ready,
 * FinishTagValidation copies the results back to the tags by index. validate_tags runs the whole
 * sequence and blocks until it is done.
 */
#include "kestrel/opc/browse/browse_tags.h"

#include <algorithm>

#include "common/format.h"
#include "kestrel/core/log.h"
#include "kestrel/opc/browse/browse_linker.h"
#include "kestrel/opc/link/value_convert.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {

namespace {

// Covers ASCII space and punctuation; letters, digits, control bytes and bytes at or above 0x80
// are left as they are.
bool ReplacedInName(unsigned char c) {
    return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool IsTrimmed(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string TagNameFromBrowse(std::string_view text) {
    std::string name(text);
    for (char& c : name) {
        // Spaces become '_' before trimming, so only tab, CR, LF, VT and FF can still be trimmed.
        // For example, "\tA.B " becomes "A_B_".
        if (ReplacedInName(static_cast<unsigned char>(c))) c = '_';
    }
    size_t begin = 0, end = name.size();
    while (begin < end && IsTrimmed(static_cast<unsigned char>(name[begin]))) ++begin;
    while (end > begin && IsTrimmed(static_cast<unsigned char>(name[end - 1]))) --end;
    return name.substr(begin, end - begin);
}

size_t add_leaves_as_tags(CRSGroup& group, const std::vector<const CFXLeaf*>& leaves,
                          bool item_id_as_name) {
    size_t added = 0;
    for (const CFXLeaf* leaf : leaves) {
        const std::string name = TagNameFromBrowse(item_id_as_name ? leaf->item_id : leaf->name);
        // Leaves whose cleaned name is empty, or already names a tag in the group, add nothing.
        if (name.empty() || group.FindTag(name)) continue;
        auto tag = std::make_unique<CRSTag>();
        tag->name = name;
        if (leaf->validated)
            tag->flags |= kTagValidated;
        else
            tag->flags &= ~kTagValidated;
        tag->item_id = leaf->item_id;
        tag->access_rights = leaf->access_rights;
        tag->requested_type = leaf->data_type;
        if (!leaf->access_paths.empty()) tag->access_path = leaf->access_paths.front();
        tag->point_kind = VariantTypeClass(leaf->data_type);
        auto* added_tag = static_cast<CRSTag*>(group.AddTag(std::move(tag)));
        // Besides AddTag, each new tag is entered in name_index under its ASCII lower-case name.
        group.name_index.emplace(AsciiLower(name), added_tag);
        ++added;
    }
    // The group is marked changed only when at least one tag was added.
    if (added > 0) {
        group.MarkChanged();
    }
    return added;
}

std::vector<CFXLeaf*> TagValidation::Leaves() const {
    std::vector<CFXLeaf*> out;
    // The pointers stay valid while this TagValidation lives, since each leaf is owned through a
    // unique_ptr and never moves.
    out.reserve(leaves.size());
    for (const auto& leaf : leaves) out.push_back(leaf.get());
    return out;
}

TagValidation PrepareTagValidation(const std::vector<CRSTag*>& tags) {
    TagValidation v;
    for (CRSTag* tag : tags) {
        // A tag without an item id gets no leaf and is marked not validated, so tags[i] and
        // leaves[i] always belong together.
        if (tag->item_id.empty()) {
            tag->flags &= ~kTagValidated;
            continue;
        }
        auto leaf = std::make_unique<CFXLeaf>();
        leaf->name = tag->name;
        leaf->item_id = tag->item_id;
        v.tags.push_back(tag);
        v.leaves.push_back(std::move(leaf));
    }
    return v;
}

size_t FinishTagValidation(CRSGroup& group, const TagValidation& validation) {
    size_t validated = 0;
    for (size_t i = 0; i < validation.tags.size(); ++i) {
        CRSTag& tag = *validation.tags[i];
        const CFXLeaf& leaf = *validation.leaves[i];
        if (leaf.validated) {
            tag.flags |= kTagValidated;
            tag.access_rights = leaf.access_rights;
            tag.requested_type = leaf.data_type;
            ++validated;
        } else {
            // A leaf the server did not validate resets the tag's rights and type to 0. The access
            // path is still copied whenever the server gave one.
            tag.flags &= ~kTagValidated;
            tag.access_rights = 0;
            tag.requested_type = 0;
        }
        if (!leaf.access_paths.empty()) tag.access_path = leaf.access_paths.front();
    }
    // Marked changed even when there were no tags.
    group.MarkChanged();
    return validated;
}

namespace {

void SayValidation(const IBrowseLinker& linker, IBrowseProgress* progress,
                   const std::string& text) {
    ConfigLog(linker.log_source(), text);
    if (progress) progress->AddStatus(text);
}

}  // namespace

TagValidationJob StartTagValidation(const std::vector<CRSTag*>& tags, IBrowseLinker& linker,
                                    IBrowseProgress* progress) {
    SayValidation(linker, progress, "Validate tags....");
    TagValidationJob job;
    // The validation is shared so that validate_items can hold it as owner, keeping the leaves
    // alive until the job has run, even if the caller stops waiting.
    job.validation = std::make_shared<TagValidation>(PrepareTagValidation(tags));
    if (job.validation->leaves.empty()) {
        // With nothing to validate no job is posted; an already ready future holding 0 lets
        // callers wait the same way.
        std::promise<int> none;
        none.set_value(0);
        job.result = none.get_future();
    } else {
        job.result = linker.validate_items(job.validation->Leaves(), job.validation);
    }
    return job;
}

size_t EndTagValidation(CRSGroup& group, const TagValidationJob& job, IBrowseLinker& linker,
                        IBrowseProgress* progress) {
    // Call only once job.result is ready, since the connection's thread writes the leaves until
    // then.
    const size_t validated = FinishTagValidation(group, *job.validation);
    SayValidation(linker, progress, FormatText("Validate tags:%zu completed.", validated));
    return validated;
}

size_t validate_tags(CRSGroup& group, const std::vector<CRSTag*>& tags, IBrowseLinker& linker,
                     IBrowseProgress* progress) {
    if (progress) progress->ShowProgress(true);
    const bool any = std::any_of(tags.begin(), tags.end(),
                                 [](const CRSTag* tag) { return !tag->item_id.empty(); });
    // Connects only when some tag has an item id and the linker is not connected yet; get() blocks
    // until the attempt is over.
    if (any && !linker.connected()) linker.browse_connect().get();
    TagValidationJob job = StartTagValidation(tags, linker, progress);
    // Blocks until the validation job finishes; the count returned comes from the leaves, not from
    // this code.
    job.result.get();
    const size_t validated = EndTagValidation(group, job, linker, progress);
    if (progress) progress->ShowProgress(false);
    return validated;
}

}  // namespace kestrel
