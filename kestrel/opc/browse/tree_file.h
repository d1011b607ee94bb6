#pragma once
// tree.dat: the cached browse tree of a device, in the device's directory, so the tag selection
// window opens without asking the server again. Little-endian; strings as a 16-bit length and
// that many GBK bytes.
//
//   version int32 (0), then the root branch record
//   branch: name, flags int32, leaf count int32, leaf records, sub-branch count int32, branches
//   leaf:   browse name, item id, validated int32, data type uint16, access rights uint16,
//           access-path count uint16, that many strings
#include <cstddef>
#include <string>
#include <string_view>

#include "kestrel/opc/browse/browse_tree.h"

namespace kestrel {

constexpr int32_t kTreeFileVersion = 0;
constexpr const char* kTreeFileName = "tree.dat";
// Deeper nesting is taken as damage: it bounds the reader's recursion.
constexpr int kMaxTreeDepth = 256;

enum class TreeDecode { kOk, kOtherVersion, kDamaged };

// The bytes of the tree below `root` (the root record included).
std::string EncodeTree(const CFXBranch& root);
// Replaces `root`'s content with the tree in `bytes`; on anything but kOk `root` is unchanged.
// `where` (when given) receives the byte offset at which the damage was found.
TreeDecode DecodeTree(std::string_view bytes, CFXBranch& root, size_t* where = nullptr);

// Reads "<dir>/tree.dat" into `root`: 0 when taken; kFileUnreadable when missing or unreadable,
// kFileDamaged when of another version or damaged (each but a missing file is logged). The
// caller then browses the root again.
int LoadTreeFile(const std::string& device_dir, CFXBranch& root);
// Replaces "<dir>/tree.dat" atomically: 0, or kFileNotWritten (logged).
int SaveTreeFile(const std::string& device_dir, const CFXBranch& root);

}  // namespace kestrel
