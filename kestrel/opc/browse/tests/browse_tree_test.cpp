// The browse tree's pages and its cache file tree.dat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/atomic_file.h"
#include "common/text_codec.h"
#include "kestrel/core/log.h"
#include "kestrel/opc/browse/tree_file.h"
#include "kestrel/project/file_result.h"

namespace kestrel {
namespace {

std::vector<std::string> Names(const CFXPage& page) {
    std::vector<std::string> names;
    for (const CFXLeaf* leaf : page.leaves) names.push_back(leaf->name);
    return names;
}

TEST(BrowsePages, FilterPageSizeAndMoves) {
    // Accepted page sizes run from 20 to 2000 inclusive.
    EXPECT_FALSE(PageSizeAccepted(19));
    EXPECT_TRUE(PageSizeAccepted(20));
    EXPECT_TRUE(PageSizeAccepted(2000));
    EXPECT_FALSE(PageSizeAccepted(2001));

    CFXBranch b;
    // 45 leaves named even0, Odd1, even2, ... so 20 per page gives pages of 20, 20 and 5.
    for (int i = 0; i < 45; ++i) b.AddLeaf((i % 2 ? "Odd" : "even") + std::to_string(i));
    b.Paginate("", 20);
    ASSERT_EQ(b.PageCount(), 3);
    EXPECT_EQ(b.pages[2].leaves.size(), 5u);
    EXPECT_EQ(b.PageLabel(), "1 / 3");
    EXPECT_FALSE(b.CanMove(PageMove::kPrevious));
    // Moving back from the first page stays on page 0.
    b.Move(PageMove::kPrevious);
    EXPECT_EQ(b.current_page, 0);
    b.Move(PageMove::kLast);
    EXPECT_EQ(b.PageLabel(), "3 / 3");
    EXPECT_FALSE(b.CanMove(PageMove::kNext));
    EXPECT_TRUE(b.CanMove(PageMove::kFirst));
    // Moving on from the last page stays on page 2.
    b.Move(PageMove::kNext);
    EXPECT_EQ(b.current_page, 2);
    // Pages are counted from 0: 3 is out of range, and page 1 starts at leaf 20, "even20".
    EXPECT_FALSE(b.GoToPage(3));
    EXPECT_TRUE(b.GoToPage(1));
    EXPECT_EQ(b.CurrentPage().leaves.front()->name, "even20");

    // Case-sensitive substring, in leaf order; the current page is kept in range.
    b.Paginate("Odd1", 20);
    // Only Odd1 and Odd11..Odd19 contain "Odd1", so one page is left and the current page drops
    // from 1 to 0.
    ASSERT_EQ(b.PageCount(), 1);
    EXPECT_EQ(b.current_page, 0);
    EXPECT_EQ(Names(b.CurrentPage()),
              (std::vector<std::string>{"Odd1", "Odd11", "Odd13", "Odd15", "Odd17", "Odd19"}));
    b.Paginate("odd", 20);
    ASSERT_EQ(b.PageCount(), 1);
    // No leaf contains lower-case "odd", yet one empty page remains, labelled "1 / 1".
    EXPECT_TRUE(b.CurrentPage().leaves.empty());
    EXPECT_EQ(b.PageLabel(), "1 / 1");
}

TEST(BrowsePages, LeafColumns) {
    CFXLeaf leaf;
    leaf.name = "Setpoint";
    leaf.item_id = "Plant.Setpoint";
    leaf.data_type = VT_R8;
    leaf.access_rights = 3;
    leaf.access_paths = {"Line1", "Line2"};
    // Before validation the validated and type columns are empty.
    EXPECT_EQ(LeafColumns(leaf)[2], "");
    EXPECT_EQ(LeafColumns(leaf)[3], "");
    leaf.validated = 1;
    const auto row = LeafColumns(leaf);
    EXPECT_EQ(row[0], "Setpoint");
    EXPECT_EQ(row[1], "Plant.Setpoint");
    EXPECT_EQ(row[2], "YES");
    EXPECT_EQ(row[3], "Double");
    EXPECT_EQ(row[4], "RW");
    // Access paths are joined with ';'.
    EXPECT_EQ(row[5], "Line1;Line2");
    leaf.access_rights = 0;
    // Rights of 0 are shown as "*".
    EXPECT_EQ(LeafColumns(leaf)[4], "*");
}

// The bytes of a small tree written by hand from the file's layout, independent of the writer:
// root "root" (flags 3) with one leaf "温度" and one branch "B" (flags 1) holding leaf "x".
std::string HandBuiltTree() {
    std::string b;
    // Integers are written least significant byte first; strings are a u16 byte count followed by
    // the bytes.
    auto i32 = [&](int32_t v) {
        for (int k = 0; k < 4; ++k)
            b += static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF);
    };
    auto u16 = [&](uint16_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>(v >> 8);
    };
    auto str = [&](const std::string& bytes) {
        u16(static_cast<uint16_t>(bytes.size()));
        b += bytes;
    };
    // A branch is its name, flags, leaf count, leaves, branch count and branches; a leaf is name,
    // item id, validated, type, rights, path count and paths.
    i32(0);                   // version
    str("root");              // root name
    i32(3);                   // flags
    i32(1);                   // one leaf
    str("\xCE\xC2\xB6\xC8");  // "温度" in GBK
    str("Plant.T");           // item id
    i32(1);                   // validated
    u16(5);                   // VT_R8
    u16(1);                   // read
    u16(2);                   // two access paths
    str("P1");
    str("P2");
    i32(1);  // one branch
    // Branch "B" with flags 1 and one leaf "x" that has an empty item id, no type, no rights and
    // no paths.
    str("B");
    i32(1);
    i32(1);
    str("x");
    str("");
    i32(0);
    u16(0);
    u16(0);
    u16(0);
    i32(0);  // no sub-branches
    return b;
}

TEST(TreeFile, ReadsHandBuiltBytesAndWritesThemBack) {
    const std::string bytes = HandBuiltTree();
    CFXBranch root;
    // Decoding these bytes and encoding the result give the same bytes back.
    ASSERT_EQ(DecodeTree(bytes, root), TreeDecode::kOk);
    EXPECT_EQ(root.flags, 3);
    ASSERT_EQ(root.leaves.size(), 1u);
    const CFXLeaf& t = *root.leaves[0];
    EXPECT_EQ(t.name, "温度");
    EXPECT_EQ(t.parent, &root);
    EXPECT_EQ(t.item_id, "Plant.T");
    EXPECT_EQ(t.validated, 1);
    EXPECT_EQ(t.data_type, VT_R8);
    EXPECT_EQ(t.access_rights, 1);
    EXPECT_EQ(t.access_paths, (std::vector<std::string>{"P1", "P2"}));
    ASSERT_EQ(root.branches.size(), 1u);
    const CFXBranch& b = *root.branches[0];
    EXPECT_EQ(b.parent, &root);
    EXPECT_EQ(b.Path(), "B");
    EXPECT_EQ(b.flags, 1);
    ASSERT_EQ(b.leaves.size(), 1u);
    EXPECT_EQ(b.leaves[0]->parent, &b);
    EXPECT_EQ(b.leaves[0]->item_id, "");
    EXPECT_EQ(EncodeTree(root), bytes);
}

TEST(TreeFile, DamageAndOtherVersionsLeaveTheTreeAlone) {
    const std::string good = HandBuiltTree();
    CFXBranch root;
    root.AddLeaf("kept");
    // Every cut of a good file is damaged.
    for (size_t n = 0; n < good.size(); ++n)
        ASSERT_EQ(DecodeTree(good.substr(0, n), root), TreeDecode::kDamaged) << n;
    std::string other = good;
    // Any version other than 0 is rejected as another version.
    other[0] = 1;
    EXPECT_EQ(DecodeTree(other, root), TreeDecode::kOtherVersion);
    // Counts that promise more than the file holds, or are negative.
    for (const auto& [at, value] : {std::pair<size_t, char>{14, '\x7F'}, {14, '\xFF'}}) {
        std::string bad = good;
        // The leaf count sits at offset 14, after the version (4), the root name (2 + 4) and the
        // flags (4); a high byte of 0x7F makes it huge, 0xFF makes it negative.
        bad[at + 3] = value;  // high byte of the root's leaf count
        size_t where = 0;
        EXPECT_EQ(DecodeTree(bad, root, &where), TreeDecode::kDamaged);
        // The reported position is 18, just past the bad count.
        EXPECT_EQ(where, 18u);
    }
    // Nesting deeper than the reader takes.
    std::string deep = std::string("\0\0\0\0", 4);
    // kMaxTreeDepth + 2 copies of the chunk go past the depth the reader takes.
    for (int i = 0; i <= kMaxTreeDepth + 1; ++i)
        deep += std::string("\1\0b\0\0\0\0\0\0\0\0\1\0\0\0", 15);
    EXPECT_EQ(DecodeTree(deep, root), TreeDecode::kDamaged);
    // After every failed decode the tree still holds only "kept", so a failed decode changes
    // nothing.
    ASSERT_EQ(root.leaves.size(), 1u);
    EXPECT_EQ(root.leaves[0]->name, "kept");
}

TEST(TreeFile, SavedAndLoadedInTheDeviceDirectory) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kestrel_tree_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    CFXBranch root;
    // A missing file reports kFileUnreadable.
    EXPECT_EQ(LoadTreeFile(dir, root), kFileUnreadable);  // missing: quietly browsed again

    CFXBranch& plant = *root.AddBranch("Plant");
    plant.flags = kBranchLeavesLoaded;
    CFXLeaf& leaf = *plant.AddLeaf("Setpoint");
    leaf.item_id = "Plant.Setpoint";
    leaf.access_paths = {"Line1"};
    root.flags = kBranchLeavesLoaded | kBranchBranchesLoaded;
    ASSERT_EQ(SaveTreeFile(dir, root), kFileOk);
    CFXBranch loaded;
    ASSERT_EQ(LoadTreeFile(dir, loaded), kFileOk);
    EXPECT_EQ(EncodeTree(loaded), EncodeTree(root));
    EXPECT_EQ(loaded.branches[0]->leaves[0]->access_paths.front(), "Line1");

    GeneralLogQueue().TakeAll();
    ASSERT_EQ(WriteFileAtomic((dir / kTreeFileName).string(), std::string("\0\0\0\0\4\0ro", 8)), 0);
    // A cut file reports kFileDamaged and logs one record naming tree.dat.
    EXPECT_EQ(LoadTreeFile(dir, loaded), kFileDamaged);
    const auto logs = GeneralLogQueue().TakeAll();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].content.find("tree.dat"), std::string::npos);
    EXPECT_NE(logs[0].content.find("已损坏"), std::string::npos);
    // The earlier contents of loaded survive the damaged load.
    EXPECT_EQ(loaded.branches.size(), 1u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrel
