/*
 * Writes the run model as a nested catalogue: a db record, then each device, its groups and their
 * tags, with each count written before its items. Every device, group and tag text goes through
 * one reused GBK scratch buffer. Each tag carries its table index and its access word.
 */
#include "kestrel/tagdb/catalogue.h"

#include <string>

#include "common/archive.h"
#include "common/text_codec.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

// One scratch string for every text: a large catalogue converts hundreds of thousands of them.
void WriteGbk(CFSArchive& out, const std::string& utf8, std::string& scratch) {
    // The buffer is emptied before each conversion, so only this text is written.
    scratch.clear();
    Utf8ToGbk(utf8, scratch);
    out.WriteString(scratch);
}

}  // namespace

void WriteCatalogue(const CDb& db, CFSArchive& out) {
    std::string gbk;
    out.WriteI32(kCatalogueDb);
    out.WriteString("db");
    // The db record uses the same name, description, zero and count layout as a device record,
    // with "db" in both text fields.
    out.WriteString("db");
    out.WriteI32(0);
    out.WriteI32(static_cast<int32_t>(db.devices.size()));
    for (const auto& device : db.devices) {
        out.WriteI32(kCatalogueDevice);
        WriteGbk(out, device->name, gbk);
        WriteGbk(out, device->description, gbk);
        out.WriteI32(0);
        out.WriteI32(static_cast<int32_t>(device->groups.size()));
        for (const auto& group : device->groups) {
            out.WriteI32(kCatalogueGroup);
            WriteGbk(out, group->name, gbk);
            WriteGbk(out, group->description, gbk);
            out.WriteI32(static_cast<int32_t>(group->tags.size()));
            for (const auto& base : group->tags) {
                // The cast relies on the groups of a CDb holding CDbTag objects. The index written
                // here is -1 unless BuildIndex has run.
                const auto& tag = static_cast<const CDbTag&>(*base);
                out.WriteI32(tag.point_kind);
                WriteGbk(out, tag.name, gbk);
                WriteGbk(out, tag.description, gbk);
                out.WriteI32(tag.index);
                // Example: access rights 3 are written as 512.
                out.WriteI32(CatalogueAccessWord(tag.access_rights));
            }
            // A zero closes each group's tag list.
            out.WriteI32(0);
        }
    }
}

}  // namespace kestrel
