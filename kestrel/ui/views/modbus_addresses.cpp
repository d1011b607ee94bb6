/*
 * Gathers every loaded tag of the project a group belongs to, so the overlap search and the
 * placing of new tags work on the whole register map rather than on one group. OverlappingTags and
 * PlaceOnFreeAddresses do the Modbus work on that list.
 */
#include "kestrel/ui/views/modbus_addresses.h"

#include "kestrel/channels/modbus/mb_overlap.h"
#include "kestrel/tagdb/edit_model.h"

namespace kestrel {

namespace {

void AppendTags(const IBaseDevice& device, std::vector<const IBaseTag*>& out) {
    for (const auto& group : device.groups) {
        for (const auto& tag : group->tags) out.push_back(tag.get());
    }
}

}  // namespace

std::vector<const IBaseTag*> ProjectTagsOf(const CRSGroup& group) {
    std::vector<const IBaseTag*> out;
    // A group without a device contributes only its own tags.
    if (group.owner == nullptr) {
        for (const auto& tag : group.tags) out.push_back(tag.get());
        return out;
    }
    // The group's own device counts even before it joins the project's list.
    AppendTags(*group.owner, out);
    // An edit group's device is an edit device.
    const auto* device = static_cast<const CRSDevice*>(group.owner);
    if (device->manager != nullptr) {
        for (const auto& d : device->manager->devices) {
            // The group's own device was already added first, so it is skipped here to avoid
            // listing its tags twice.
            if (d.get() != device) AppendTags(*d, out);
        }
    }
    return out;
}

std::unordered_set<const IBaseTag*> OverlappingProjectTags(const CRSGroup& group) {
    return OverlappingTags(ProjectTagsOf(group));
}

void PlaceAddedTags(CRSGroup& group, size_t count) {
    const size_t total = group.tags.size();
    // A count of zero, or one larger than the group holds, does nothing.
    if (count == 0 || count > total) return;
    ModbusMapping area;  // a new tag's
    ModbusSpan span;
    // Counts down from the tag just before the new ones to index 0 without unsigned wraparound. It
    // takes the first tag that has a Modbus span; if there is none, `area` keeps the unit and
    // function of a default ModbusMapping.
    for (size_t i = total - count; i-- > 0;) {
        if (ModbusSpanOf(group.tags[i]->modbus, span)) {
            area = group.tags[i]->modbus;
            break;
        }
    }
    std::vector<IBaseTag*> fresh;
    for (size_t i = total - count; i < total; ++i) fresh.push_back(group.tags[i].get());
    PlaceOnFreeAddresses(ProjectTagsOf(group), fresh, area.unit, area.function);
}

}  // namespace kestrel
