/*
 * Feeds any bytes to the tree-file decoder; only a tree that decodes with an OK result is paged
 * and encoded again.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrel/opc/browse/tree_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::CFXBranch root;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (kestrel::DecodeTree(bytes, root) == kestrel::TreeDecode::kOk) {
        // What was read pages and writes out again.
        root.Paginate("a", kestrel::kPageSizeMin);
        // The encoded result is dropped; only a fault counts.
        kestrel::EncodeTree(root);
    }
    return 0;
}
