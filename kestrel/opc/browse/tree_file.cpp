/*
 * Writes a device's browse tree as a versioned stream of branch and leaf records and reads it
 * back, with the record layout kept identical on both sides. Text is converted between UTF-8 in
 * memory and GBK on disk. Decoding builds a separate tree first and moves it into the caller's
 * root only when every record was read, so damaged bytes never leave a half-filled root.
 * LoadTreeFile and SaveTreeFile add the project-file I/O and the log entries around the two
 * conversions.
 */
#include "kestrel/opc/browse/tree_file.h"

#include "common/archive.h"
#include "common/atomic_file.h"
#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_log.h"

namespace kestrel {

namespace {

// The fewest bytes a record can take: a count beyond what is left is damage, found before
// anything is allocated for it.
constexpr size_t kMinLeafBytes = 2 + 2 + 4 + 2 + 2 + 2;
// Name length (2), flags (4), leaf count (4) and sub-branch count (4): an empty branch with an
// empty name.
constexpr size_t kMinBranchBytes = 2 + 4 + 4 + 4;

// Every string on disk goes through here, so GBK is produced in one place only.
void WriteText(CFSArchive& ar, const std::string& utf8) {
    ar.WriteString(ToGbk(utf8));
}

// The field order here must match TreeReader::Branch step for step; children follow depth-first
// after all of a branch's leaves.
void WriteBranch(CFSArchive& ar, const CFXBranch& b) {
    WriteText(ar, b.name);
    ar.WriteI32(b.flags);
    ar.WriteI32(static_cast<int32_t>(b.leaves.size()));
    for (const auto& leaf : b.leaves) {
        WriteText(ar, leaf->name);
        WriteText(ar, leaf->item_id);
        ar.WriteI32(leaf->validated);
        ar.WriteU16(leaf->data_type);
        ar.WriteU16(leaf->access_rights);
        ar.WriteU16(static_cast<uint16_t>(leaf->access_paths.size()));
        for (const std::string& path : leaf->access_paths) WriteText(ar, path);
    }
    ar.WriteI32(static_cast<int32_t>(b.branches.size()));
    for (const auto& child : b.branches) WriteBranch(ar, *child);
}

class TreeReader {
  public:
    explicit TreeReader(std::string_view bytes)
        : ar_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

    size_t Position() const { return ar_.Position(); }
    bool Version(int32_t& v) { return ar_.ReadI32(v); }

    // `depth` is 0 for the root and grows by one per level, so 257 nested levels are rejected
    // before the recursion can go deeper.
    bool Branch(CFXBranch& b, int depth) {
        if (depth > kMaxTreeDepth) return false;
        int32_t leaves = 0, branches = 0;
        // With 100 bytes left, at most 100 / 14 = 7 leaves are accepted, so a damaged count cannot
        // make the loop add leaves without end.
        if (!Text(b.name) || !ar_.ReadI32(b.flags) || !Count(leaves, kMinLeafBytes)) return false;
        for (int32_t i = 0; i < leaves; ++i) {
            // The leaf is added before its fields are read, so a failure leaves a partial leaf
            // behind; that is harmless only because the tree being filled is the temporary one
            // made in DecodeTree.
            CFXLeaf& leaf = *b.AddLeaf(std::string());
            uint16_t paths = 0;
            if (!Text(leaf.name) || !Text(leaf.item_id) || !ar_.ReadI32(leaf.validated) ||
                !ar_.ReadU16(leaf.data_type) || !ar_.ReadU16(leaf.access_rights) ||
                !ar_.ReadU16(paths) || paths * size_t{2} > ar_.Remaining())
                return false;
            leaf.access_paths.resize(paths);
            for (std::string& path : leaf.access_paths) {
                if (!Text(path)) return false;
            }
        }
        if (!Count(branches, kMinBranchBytes)) return false;
        for (int32_t i = 0; i < branches; ++i) {
            if (!Branch(*b.AddBranch(std::string()), depth + 1)) return false;
        }
        return true;
    }

  private:
    bool Text(std::string& utf8) {
        std::string gbk;
        if (!ar_.ReadString(gbk)) return false;
        utf8 = FromGbk(gbk);
        return true;
    }
    bool Count(int32_t& n, size_t min_bytes) {
        // A negative count is rejected, and comparing against Remaining() / min_bytes avoids the
        // overflow that n * min_bytes could cause.
        return ar_.ReadI32(n) && n >= 0 && static_cast<size_t>(n) <= ar_.Remaining() / min_bytes;
    }

    CFSArchive ar_;
};

}  // namespace

// The version comes first, so DecodeTree can reject another format before reading any record.
std::string EncodeTree(const CFXBranch& root) {
    CFSArchive ar;
    ar.WriteI32(kTreeFileVersion);
    WriteBranch(ar, root);
    return std::string(reinterpret_cast<const char*>(ar.Data()), ar.Size());
}

// `where` is written only for kDamaged; for kOtherVersion it keeps whatever the caller put there.
TreeDecode DecodeTree(std::string_view bytes, CFXBranch& root, size_t* where) {
    TreeReader reader(bytes);
    int32_t version = 0;
    if (!reader.Version(version)) {
        if (where) *where = reader.Position();
        return TreeDecode::kDamaged;
    }
    if (version != kTreeFileVersion) return TreeDecode::kOtherVersion;
    // The temporary gets root's parent, and its name is overwritten by the record that is read.
    CFXBranch read("root", root.parent);
    if (!reader.Branch(read, 0)) {
        if (where) *where = reader.Position();
        return TreeDecode::kDamaged;
    }
    // The children were made under `read`: hand them over and point them at `root`.
    root.ClearContent();
    root.name = std::move(read.name);
    root.flags = read.flags;
    root.leaves = std::move(read.leaves);
    root.branches = std::move(read.branches);
    // The moved children still point at the temporary `read`, which is destroyed on return;
    // without this re-pointing they would hold a dangling parent.
    for (auto& leaf : root.leaves) leaf->parent = &root;
    for (auto& child : root.branches) child->parent = &root;
    return TreeDecode::kOk;
}

int LoadTreeFile(const std::string& device_dir, CFXBranch& root) {
    const std::string path = device_dir + "/" + kTreeFileName;
    std::string bytes;
    // Every read failure maps to kFileUnreadable; kQuiet keeps a missing file out of the log.
    if (ReadProjectFile(path, bytes, MissingFile::kQuiet) != kFileOk) return kFileUnreadable;
    size_t where = 0;
    switch (DecodeTree(bytes, root, &where)) {
        case TreeDecode::kOk:
            return kFileOk;
        case TreeDecode::kOtherVersion:
            // The log entry names the path and the version expected.
            LogProjectProblem(
                FormatText("文件 %s 的版本不是 %d, 已忽略", path.c_str(), kTreeFileVersion));
            return kFileDamaged;
        case TreeDecode::kDamaged:
            break;
    }
    // Only kDamaged reaches this point, logged with the byte offset where reading stopped.
    LogProjectProblem(FormatText("文件 %s 已损坏 (第 %zu 字节), 已忽略", path.c_str(), where));
    return kFileDamaged;
}

int SaveTreeFile(const std::string& device_dir, const CFXBranch& root) {
    const std::string path = device_dir + "/" + kTreeFileName;
    // WriteFileAtomic returning 0 is the only success case.
    if (WriteFileAtomic(path, EncodeTree(root)) == 0) return kFileOk;
    LogProjectProblem(FormatText("文件 %s 无法写入", path.c_str()));
    return kFileNotWritten;
}

}  // namespace kestrel
