#pragma once
// The catalogue of the run model that remote monitor clients download: devices, groups and tags
// in database order, each record opened by its record tag. Texts are written in GBK.
#include <cstdint>

namespace kestrel {

class CDb;
class CFSArchive;

constexpr int32_t kCatalogueDb = 1002;
constexpr int32_t kCatalogueDevice = 1003;
constexpr int32_t kCatalogueGroup = 1004;

// The access word of a catalogue tag: the OPC access rights (taken as a signed 16-bit value)
// minus one, shifted left by 8 bits (1, 2, 3 give 0, 256, 512; 0 gives -256).
inline int32_t CatalogueAccessWord(uint16_t access_rights) {
    return (static_cast<int32_t>(static_cast<int16_t>(access_rights)) - 1) * 256;
}

// Appends the catalogue of `db` to `out` (a 32-bit-string archive).
void WriteCatalogue(const CDb& db, CFSArchive& out);

}  // namespace kestrel
