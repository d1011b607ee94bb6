// The browse connection against the simulation server: connecting and its failures, browsing a
// hierarchical and a flat space with filters, resolving item ids with cancel, validation with
// refused items, and the server's shutdown request.
#include <future>

#include "kestrel/core/log.h"
#include "kestrel/opc/browse/tests/browse_fixture.h"
#include "kestrel/opc/browse/tree_file.h"
#include "kestrel/opc/hresult.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(BrowseFixture, ConnectsOnceAndLogsAsConfigurationRecords) {
    StartSim(kBrowsePlantXml);
    // Drains earlier records so that records[0] below is the connect record.
    GeneralLogQueue().TakeAll();
    ASSERT_EQ(Connect(), 0);
    EXPECT_TRUE(linker_->connected());
    EXPECT_THAT(Messages(), ElementsAre("Connect success.", "Connect OK."));
    // Connected already: only the confirmation.
    ASSERT_EQ(Connect(), 0);
    // A second Connect on a live connection adds only "Connect OK.".
    EXPECT_THAT(Messages(), ElementsAre("Connect success.", "Connect OK.", "Connect OK."));
    const auto records = GeneralLogQueue().TakeAll();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].category, kLogConfig);
    EXPECT_EQ(records[0].level, kLogInfo);
    EXPECT_EQ(records[0].source, " {Kestrel.Sim.1}");
    EXPECT_EQ(records[0].content, "Connect success.");
}

// Each case gets its own server and linker and destroys both at the end, so TearDown finds nothing
// left to release.
TEST_F(BrowseFixture, ConnectFailuresAreLoggedKeptAsTheReasonAndReturnMinus3) {
    struct Case {
        const char* what;
        std::string progid;
        std::string clsid;
        std::string node;
        std::string knob;  // a call made to fail, or the browse interface withheld
        std::string expected;
    };
    const std::string sim_clsid = GuidToString(opcsim::kSimDaClsid);
    const Case cases[] = {
        {"unknown ProgID, no CLSID", "No.Such.1", "", "", "",
         "Failed. da classid error. remote node need clsid."},
        {"malformed CLSID", "", "{not-a-guid}", "", "",
         "Failed. da classid error. remote node need clsid."},
        {"remote node", "Kestrel.Sim.1", sim_clsid, "plant-server", "",
         "CoCreateInstanceEx Failed, Kestrel.Sim.1 "},
        {"no browse interface", "Kestrel.Sim.1", sim_clsid, "", "browse", "MultiQI: "},
        {"group refused", "Kestrel.Sim.1", sim_clsid, "", "IOPCServer::AddGroup",
         "Add Group: FSBrowseGroup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartSim(kBrowsePlantXml);
        // The "browse" knob withholds the browse interface; any other non-empty knob makes that
        // call fail with E_FAIL.
        if (c.knob == "browse")
            Sim().Withhold<IOPCBrowseServerAddressSpace>();
        else if (!c.knob.empty())
            Sim().FailCall(c.knob, E_FAIL);
        BrowseSettings s = SimSettings();
        s.da_progid = c.progid;
        s.da_clsid = c.clsid;
        s.node = c.node;
        // Cleared before the linker is made, so only this case's two lines are counted.
        ForgetMessages();
        MakeLinker(s);
        EXPECT_EQ(Connect(), kBrowseConnectFailed);
        EXPECT_FALSE(linker_->connected());
        const auto m = Messages();
        ASSERT_EQ(m.size(), 2u);
        // rfind(text, 0) == 0 is a prefix test, so the reason may carry more text after the
        // expected start.
        EXPECT_EQ(m[0].rfind(c.expected, 0), 0u) << m[0];
        EXPECT_EQ(m[1], "Connect Failed");
        EXPECT_EQ(linker_->connect_failure(), m[0]);
        linker_.reset();
        sim_.reset();
    }
}

// A device that names only its ProgID (as the demo project does) browses the server it runs
// with: the class id comes from the ProgID, as the run-time link takes it.
TEST_F(BrowseFixture, ProgIdAloneConnectsAndBrowses) {
    StartSim(kBrowsePlantXml);
    BrowseSettings s = SimSettings();
    s.da_clsid.clear();
    MakeLinker(s);
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(linker_->connect_failure(), "");
    CFXBranch root;
    ASSERT_EQ(Query(root), 0);
    EXPECT_THAT(BranchNames(root), ElementsAre("Plant", "Line.A"));
}

TEST_F(BrowseFixture, HierarchicalBrowseWithFilters) {
    StartSim(kBrowsePlantXml);
    ASSERT_EQ(Connect(), 0);
    CFXBranch root;
    ASSERT_EQ(Query(root), 0);
    // A query with the default filter loads both leaves and branches.
    EXPECT_EQ(root.flags, kBranchLeavesLoaded | kBranchBranchesLoaded);
    EXPECT_THAT(LeafNames(root), ElementsAre("Top"));
    EXPECT_THAT(BranchNames(root), ElementsAre("Plant", "Line.A"));
    EXPECT_TRUE(Shown("搜索Branch... Plant"));
    EXPECT_TRUE(Shown("Query Completed."));

    // Branches only, then leaves with each filter on fresh branches of the same path.
    CFXBranch& plant = *root.branches[0];
    // The filter reads as text, list leaves, list branches, data type, access rights; branches
    // alone leave leaves unloaded.
    ASSERT_EQ(Query(plant, {"", false, true, VT_EMPTY, 0}), 0);
    EXPECT_EQ(plant.flags, kBranchBranchesLoaded);
    EXPECT_TRUE(plant.leaves.empty());
    EXPECT_THAT(BranchNames(plant), ElementsAre("Boiler"));
    struct Case {
        const char* text;
        VARTYPE data_type;
        uint32_t access_rights;
        std::vector<std::string> leaves;
    };
    // Access rights must all be present: OPC_WRITEABLE matches Setpoint (rw) and Cmd (w), while
    // readable plus writeable matches Setpoint alone.
    const Case cases[] = {
        {"", VT_EMPTY, 0, {"Counter", "Setpoint", "Status", "Cmd"}},
        {"S*", VT_EMPTY, 0, {"Setpoint", "Status"}},
        {"", VT_R8, 0, {"Setpoint"}},
        {"", VT_EMPTY, OPC_WRITEABLE, {"Setpoint", "Cmd"}},
        {"", VT_EMPTY, OPC_READABLE | OPC_WRITEABLE, {"Setpoint"}},
    };
    for (const Case& c : cases) {
        // A fresh branch per case, so leaves from an earlier filter do not stay on it.
        CFXBranch probe;
        CFXBranch& branch = *probe.AddBranch("Plant");
        ASSERT_EQ(Query(branch, {c.text, true, false, c.data_type, c.access_rights}), 0);
        EXPECT_EQ(branch.flags, kBranchLeavesLoaded);
        EXPECT_EQ(LeafNames(branch), c.leaves) << c.text << " " << c.data_type;
    }
    // Asking again lists nothing twice.
    ASSERT_EQ(Query(plant), 0);
    ASSERT_EQ(Query(plant), 0);
    // After two more full queries Plant holds 4 leaves and 1 branch, not doubled.
    EXPECT_EQ(plant.leaves.size(), 4u);
    EXPECT_EQ(plant.branches.size(), 1u);
    ASSERT_EQ(Query(*plant.branches[0]), 0);
    EXPECT_THAT(LeafNames(*plant.branches[0]), ElementsAre("Temperature"));
}

TEST_F(BrowseFixture, DottedBranchNameIsEnteredAsOneNameAfterTheError) {
    StartSim(kBrowsePlantXml);
    ASSERT_EQ(Connect(), 0);
    CFXBranch root;
    CFXBranch& line = *root.AddBranch("Line.A");
    ForgetMessages();
    ASSERT_EQ(Query(line), 0);
    EXPECT_THAT(LeafNames(line), ElementsAre("Speed"));
    const auto m = Messages();
    ASSERT_GE(m.size(), 1u);
    // Entering the whole dotted path fails first with 80070057 and is shown, and then Line.A is
    // entered as a single name.
    EXPECT_EQ(m[0], "OPCServer-Branch Pos.Err:80070057 Path:Line.A");

    CFXBranch& missing = *root.AddBranch("Nowhere");
    ForgetMessages();
    EXPECT_EQ(Query(missing), kBrowseBadPosition);
    // Both tries fail for a missing branch, so the error appears twice and the query returns
    // kBrowseBadPosition with no flags set.
    EXPECT_THAT(Messages(), ElementsAre("OPCServer-Branch Pos.Err:80070057 Path:Nowhere",
                                        "OPCServer-Branch Pos.Err:80070057 Path:Nowhere"));
    EXPECT_EQ(missing.flags, 0);
}

TEST_F(BrowseFixture, QueryFailures) {
    StartSim(kBrowsePlantXml);
    ASSERT_EQ(Connect(), 0);
    CFXBranch root;
    Sim().FailCall("IOPCBrowseServerAddressSpace::QueryOrganization", E_FAIL, 1);
    // A failed QueryOrganization drops the browse interface, so the next query reports
    // kBrowseNotSupported.
    EXPECT_EQ(Query(root), kBrowseOrganizationFailed);
    EXPECT_TRUE(Shown("Query Organization Failed!"));
    // The browse interface was let go: browsing now needs a new connection.
    EXPECT_EQ(Query(root), kBrowseNotSupported);
    EXPECT_TRUE(Shown("Browsing not supported"));
    EXPECT_EQ(root.flags, 0);
    // Only a disconnect followed by a new connect brings browsing back.
    linker_->disconnect().get();
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Query(root), 0);
}

TEST_F(BrowseFixture, FlatSpaceListsEveryMatchingItemWithProgressLines) {
    StartSim(FlatXml(250));
    ASSERT_EQ(Connect(), 0);
    CFXBranch root;
    ForgetMessages();
    ASSERT_EQ(Query(root), 0);
    EXPECT_EQ(root.leaves.size(), 250u);
    EXPECT_EQ(root.flags, kBranchLeavesLoaded | kBranchBranchesLoaded);
    EXPECT_TRUE(root.branches.empty());
    // One progress line per hundred items, at F0, F100 and F200, between the filter line and the
    // completion line.
    EXPECT_THAT(Messages(), ElementsAre("Query Flat... Filter=", "按Flat模式查询点表...Tag:F0",
                                        "按Flat模式查询点表...Tag:F100",
                                        "按Flat模式查询点表...Tag:F200", "Query Completed."));
    // Expanding for branches does not list the leaves again.
    ASSERT_EQ(Query(root, {"", false, true, VT_EMPTY, 0}), 0);
    // The branch-only query leaves the 250 loaded leaves as they were.
    EXPECT_EQ(root.leaves.size(), 250u);

    CFXBranch filtered;
    ASSERT_EQ(Query(filtered, {"F1?", true, true, VT_EMPTY, 0}), 0);
    // "F1?" needs exactly one character after F1, so it matches F10..F19: 10 items, and neither F1
    // nor F100.
    EXPECT_EQ(filtered.leaves.size(), 10u);
    CFXBranch reals;
    ASSERT_EQ(Query(reals, {"", true, true, VT_R8, 0}), 0);
    // Every tenth of 250 items is a real, giving 25.
    EXPECT_EQ(reals.leaves.size(), 25u);

    Sim().FailCall("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs", E_OUTOFMEMORY, 1);
    CFXBranch failed;
    ForgetMessages();
    // A failed BrowseOPCItemIDs still returns 0 but leaves the leaves-loaded bit clear, and its
    // message follows the filter line at index 1.
    ASSERT_EQ(Query(failed), 0);
    EXPECT_EQ(failed.flags & kBranchLeavesLoaded, 0);
    EXPECT_EQ(Messages().at(1).rfind("按Flat模式查询点表...OPCSearchFlat Failed! Info=", 0), 0u);
}

TEST_F(BrowseFixture, ResolveGivesItemIdsAccessPathsAndValidatesUntilStopped) {
    StartSim(kBrowsePlantXml);
    ASSERT_EQ(Connect(), 0);
    CFXBranch root;
    ASSERT_EQ(Query(root), 0);
    CFXBranch& plant = *root.branches[0];
    ASSERT_EQ(Query(plant), 0);
    ASSERT_EQ(Query(*root.branches[1]), 0);
    // Leaves of three branches in one list: the server is positioned on each in turn.
    std::vector<CFXLeaf*> leaves = AllLeaves(plant);
    leaves.push_back(root.leaves[0].get());
    // Leaves of Plant, the root and Line.A in one list, in that order, matching ids below.
    leaves.push_back(root.branches[1]->leaves[0].get());
    ForgetMessages();
    StubProgress progress;
    ASSERT_EQ(linker_->resolve_items(leaves, &progress).get(), 0);

    const std::vector<std::string> ids = {
        "Plant.Counter", "Plant.Setpoint", "Plant.Status", "Plant.Cmd", "Top", "Line.A.Speed"};
    for (size_t i = 0; i < leaves.size(); ++i) {
        EXPECT_EQ(leaves[i]->item_id, ids[i]);
        EXPECT_EQ(leaves[i]->validated, 1) << ids[i];
    }
    const CFXLeaf& setpoint = *leaves[1];
    EXPECT_EQ(setpoint.data_type, VT_R8);
    EXPECT_EQ(setpoint.access_rights, OPC_READABLE | OPC_WRITEABLE);
    EXPECT_THAT(setpoint.access_paths, ElementsAre("Line1", "Line2"));
    EXPECT_TRUE(Shown("Plant.Setpoint >>> Branch.AccessPath... Line2"));
    EXPECT_EQ(leaves[3]->access_rights, OPC_WRITEABLE);
    const auto lines = progress.lines();
    // Six "Get Real ItemID" lines, numbered n / 6, then the validation's begin and end.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Get Real ItemID:Counter Ret:1  Process: 1 / 6");
    EXPECT_EQ(lines[5], "Get Real ItemID:Speed Ret:1  Process: 6 / 6");
    EXPECT_EQ(lines[6], "Validate Begin....");
    EXPECT_EQ(lines[7], "Validate End.");

    // Stopped after the second item: the first two are resolved and validated, the rest not.
    CFXBranch again;
    CFXBranch& plant2 = *again.AddBranch("Plant");
    ASSERT_EQ(Query(plant2), 0);
    // Reports a stop on its second poll.
    StubProgress stopping(2);
    EXPECT_EQ(linker_->resolve_items(AllLeaves(plant2), &stopping).get(), kBrowseCancelled);
    EXPECT_EQ(plant2.leaves[1]->item_id, "Plant.Setpoint");
    EXPECT_EQ(plant2.leaves[1]->validated, 1);
    EXPECT_EQ(plant2.leaves[2]->item_id, "");
    EXPECT_EQ(plant2.leaves[2]->validated, 0);
    EXPECT_EQ(stopping.lines().size(), 4u);
}

TEST_F(BrowseFixture, PointPropertiesOfAllPagesAreCachedInTreeDat) {
    StartSim(FlatXml(50));
    ASSERT_EQ(Connect(), 0);
    CFXBranch root;
    ASSERT_EQ(Query(root), 0);
    // 50 leaves are cut into three pages here; get_point_properties with true covers every page,
    // not only the current one.
    root.Paginate("", kPageSizeMin);
    ASSERT_EQ(root.PageCount(), 3);
    const std::string dir = ::testing::TempDir();
    StubProgress progress;
    ASSERT_EQ(linker_->get_point_properties(root, true, dir, &progress).get(), 0);
    for (const auto& leaf : root.leaves) {
        // In the flat space each item id equals the leaf name.
        EXPECT_EQ(leaf->item_id, leaf->name);
        EXPECT_EQ(leaf->validated, 1);
    }
    // The progress display is shown once and hidden once.
    EXPECT_THAT(progress.shown(), ElementsAre(true, false));
    CFXBranch cached;
    ASSERT_EQ(LoadTreeFile(dir, cached), 0);
    // The file written to dir decodes to a tree that encodes to the same bytes as the tree in
    // memory.
    EXPECT_EQ(EncodeTree(cached), EncodeTree(root));
}

TEST_F(BrowseFixture, ValidationOfRefusedAndFailedItems) {
    StartSim(kBrowsePlantXml);
    BrowseSettings s = SimSettings();
    MakeLinker(s);
    CFXBranch root;
    CFXLeaf& good = *root.AddLeaf("a");
    good.item_id = "Plant.Setpoint";
    CFXLeaf& refused = *root.AddLeaf("b");
    refused.item_id = "Plant.Status";
    // Marked validated beforehand so that a refusal is seen to clear the mark.
    refused.validated = 1;
    CFXLeaf& unknown = *root.AddLeaf("c");
    unknown.item_id = "Plant.Nothing";
    const std::vector<CFXLeaf*> leaves = AllLeaves(root);

    // No connection, no validation group.
    EXPECT_EQ(linker_->validate_items(leaves).get(), kBrowseNoValidateGroup);
    EXPECT_TRUE(Shown("Invalid ValidateItems Object!"));

    ASSERT_EQ(Connect(), 0);
    Sim().RefuseItem("Plant.Status");
    ForgetMessages();
    ASSERT_EQ(linker_->validate_items(leaves).get(), 0);
    EXPECT_EQ(good.validated, 1);
    EXPECT_EQ(refused.validated, 0);
    EXPECT_EQ(unknown.validated, 0);
    // Per-item failures are shown one per item without a final period, and the call still returns
    // 0.
    EXPECT_THAT(Messages(), ElementsAre("Failed to validate item Plant.Status (HR=C0040007)",
                                        "Failed to validate item Plant.Nothing (HR=C0040007)"));

    Sim().FailCall("IOPCItemMgt::ValidateItems", E_FAIL, 1);
    ForgetMessages();
    ASSERT_EQ(linker_->validate_items({&good}).get(), 0);
    // When the whole ValidateItems call fails, the item already validated is cleared, and that
    // message ends with a period.
    EXPECT_EQ(good.validated, 0);
    EXPECT_THAT(Messages(), ElementsAre("Failed to validate item Plant.Setpoint (HR=80004005)."));
}

TEST_F(BrowseFixture, ShutdownRequestClosesTheConnection) {
    StartSim(kBrowsePlantXml);
    MakeLinker();
    std::promise<void> told;
    linker_->SetShutdownHandler([&] { told.set_value(); });
    ASSERT_EQ(Connect(), 0);
    Sim().RequestShutdown(u"going");
    // Blocks until the shutdown handler has run, after which the connection is expected closed.
    told.get_future().get();
    EXPECT_FALSE(linker_->connected());
    CFXBranch root;
    EXPECT_EQ(Query(root), kBrowseNotSupported);
    ASSERT_EQ(Connect(), 0);
    // A new connect after the shutdown browses again.
    EXPECT_EQ(Query(root), 0);
}

}  // namespace
}  // namespace kestrel::testing
