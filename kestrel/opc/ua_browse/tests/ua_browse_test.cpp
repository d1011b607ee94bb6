// The browse connection of an OPC UA device against the node-opcua test server: the address
// space walked from the Objects folder, pages of references, the name, type and access filters,
// validation of good and unknown nodes, tree.dat branches found again, and the logins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "kestrel/opc/browse/browse_tags.h"
#include "kestrel/opc/browse/tree_file.h"
#include "kestrel/opc/ua_browse/ua_browse_linker.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/testing/free_port.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/testing/ua_peers.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Variables of the server's "Test" folder.
const std::vector<std::string> kTestVariables = {
    "Boolean",  "SByte",      "Byte",     "Int16",  "UInt16", "Int32",
    "UInt32",   "Int64",      "UInt64",   "Float",  "Double", "String",
    "DateTime", "ByteString", "ReadOnly", "Denied", "Counter"};

// One server for the suite (its first start makes its certificate, which takes a while).
class UaBrowseTest : public ::testing::Test {
  protected:
    // Runs once for the suite. The TempHome holds both the server's and the client's PKI folders,
    // and the server starts on a free port with the single account the login test uses. A failed
    // start is recorded rather than asserted, so each test then fails in SetUp with a clear
    // message.
    static void SetUpTestSuite() {
        home_ = new TempHome("ua_browse");
        server_ = new UaTestServer(FreePort(), home_->str() + "/server_pki", "operator:secret");
        started_ = server_->Start();
    }
    // The server is deleted before the home directory that holds its folders.
    static void TearDownTestSuite() {
        delete server_;
        delete home_;
    }
    // Tests stop here when the shared server never started.
    void SetUp() override { ASSERT_TRUE(started_) << "the node-opcua test server did not start"; }

    // These settings give an anonymous session to the test server, with the client's PKI folder
    // kept apart from the server's.
    UaBrowseSettings Settings() const {
        UaBrowseSettings s;
        s.session.endpoint_url = server_->Url();
        s.session.pki_dir = home_->str() + "/pki";
        return s;
    }
    // The status-line sink is installed before connecting, so the connect's lines and those of
    // later browses are captured. They are guarded by mu_ because LinesStartingWith reads the same
    // vector.
    std::unique_ptr<CRSUaLinker> Connected(UaBrowseSettings settings) {
        auto linker = std::make_unique<CRSUaLinker>(std::move(settings));
        linker->SetStatusLine([this](const std::string& line) {
            std::lock_guard lock(mu_);
            // Status lines begin with a 13-character time stamp; dropping it lets tests match on
            // the start of the message.
            lines_.push_back(line.substr(13));  // without the time
        });
        // A failed connect is reported with the linker's reason, but the linker is still returned
        // to the test.
        EXPECT_EQ(linker->browse_connect().get(), 0) << linker->connect_failure();
        return linker;
    }
    // get() waits on the asynchronous result of the query; 0 means success.
    static int Query(IBrowseLinker& linker, CFXBranch& branch, BrowseFilter filter = {}) {
        return linker.browse_query(branch, std::move(filter)).get();
    }
    // Finds a direct child branch by name, or returns null.
    static CFXBranch* Child(CFXBranch& branch, const std::string& name) {
        for (auto& b : branch.branches) {
            if (b->name == name) return b.get();
        }
        return nullptr;
    }
    static std::vector<std::string> LeafNames(const CFXBranch& branch) {
        std::vector<std::string> names;
        for (const auto& leaf : branch.leaves) names.push_back(leaf->name);
        return names;
    }
    // rfind(prefix, 0) == 0 tests whether a line starts with prefix.
    size_t LinesStartingWith(const std::string& prefix) {
        std::lock_guard lock(mu_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    static inline TempHome* home_ = nullptr;
    static inline UaTestServer* server_ = nullptr;
    static inline bool started_ = false;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(UaBrowseTest, BrowsesObjectsAsBranchesAndVariablesAsLeaves) {
    auto linker = Connected(Settings());
    CFXBranch root;
    ASSERT_EQ(Query(*linker, root), 0);
    // Both flags are set although the Objects folder has no leaves, which marks the leaves as
    // loaded rather than absent.
    EXPECT_EQ(root.flags, kBranchLeavesLoaded | kBranchBranchesLoaded);
    CFXBranch* test = Child(root, "Test");
    CFXBranch* tank = Child(root, "Tank");
    ASSERT_TRUE(test && tank);
    EXPECT_TRUE(Child(root, "Server"));
    EXPECT_TRUE(root.leaves.empty());

    ASSERT_EQ(Query(*linker, *test), 0);
    EXPECT_THAT(LeafNames(*test), UnorderedElementsAreArray(kTestVariables));
    EXPECT_TRUE(test->branches.empty());
    for (const auto& leaf : test->leaves) {
        // Item ids are NodeId texts in the server's own namespace; nothing is validated yet.
        EXPECT_THAT(leaf->item_id, ::testing::MatchesRegex("ns=[1-9][0-9]*;s=" + leaf->name));
        EXPECT_EQ(leaf->validated, 0);
        EXPECT_EQ(leaf->parent, test);
    }

    // An object's variables are its leaves, its objects (the alarm) its branches.
    ASSERT_EQ(Query(*linker, *tank), 0);
    // The Tank object holds the variable Level as a leaf and the alarm object as a child branch.
    EXPECT_THAT(LeafNames(*tank), Contains("Level"));
    EXPECT_TRUE(Child(*tank, "LevelAlarm"));

    // A second query adds nothing twice.
    ASSERT_EQ(Query(*linker, *test), 0);
    // Querying a branch that is already loaded keeps the count at the 17 variables.
    EXPECT_EQ(test->leaves.size(), kTestVariables.size());
}

TEST_F(UaBrowseTest, ReferencesArriveInPagesOfTheAskedSize) {
    UaBrowseSettings settings = Settings();
    // browse_page caps the number of references per reply.
    settings.browse_page = 5;
    auto linker = Connected(settings);
    CFXBranch root;
    ASSERT_EQ(Query(*linker, root, {"", false, true}), 0);
    CFXBranch* test = Child(root, "Test");
    ASSERT_TRUE(test);
    ASSERT_EQ(Query(*linker, *test), 0);
    EXPECT_THAT(LeafNames(*test), UnorderedElementsAreArray(kTestVariables));
    // 17 variables, 5 a page: the server kept the rest for three more requests.
    EXPECT_GE(LinesStartingWith("Browse next page... Test"), 3u);
}

TEST_F(UaBrowseTest, FiltersPickByNameTypeAndAccess) {
    struct Case {
        const char* label;
        BrowseFilter filter;
        std::vector<std::string> leaves;
    };
    // In name patterns, * matches any run and ? matches one character, and a pattern with no
    // wildcard matches names that contain it. The data-type cases compare VARIANT types, so
    // ReadOnly and Denied count as Int32 variables.
    const Case cases[] = {
        {"wildcard", {"Int*"}, {"Int16", "Int32", "Int64"}},
        {"one character", {"?Int16"}, {"UInt16"}},
        {"no wildcard: contained", {"Byte"}, {"Byte", "SByte", "ByteString"}},
        {"nothing matches", {"Pump"}, {}},
        {"data type", {"", true, true, VT_R8}, {"Double"}},
        {"data type Int32", {"", true, true, VT_I4}, {"Int32", "ReadOnly", "Denied"}},
        {"type and name", {"*32", true, true, VT_I4}, {"Int32"}},
    };
    auto linker = Connected(Settings());
    CFXBranch root;
    ASSERT_EQ(Query(*linker, root, {"", false, true}), 0);
    for (const Case& c : cases) {
        CFXBranch* test = Child(root, "Test");
        // Each case clears the branch first, so its leaves come from its own filter alone.
        test->ClearContent();
        ASSERT_EQ(Query(*linker, *test, c.filter), 0) << c.label;
        EXPECT_THAT(LeafNames(*test), UnorderedElementsAreArray(c.leaves)) << c.label;
    }

    CFXBranch* test = Child(root, "Test");
    test->ClearContent();
    BrowseFilter writable;
    // access_rights 2 equals OPC_WRITEABLE, so the read-only variable is left out.
    writable.access_rights = 2;
    ASSERT_EQ(Query(*linker, *test, writable), 0);
    EXPECT_THAT(LeafNames(*test), Contains("Double"));
    EXPECT_THAT(LeafNames(*test), Not(Contains("ReadOnly")));
}

TEST_F(UaBrowseTest, ValidationReadsTypeAndAccessAndRefusesWhatIsNoVariable) {
    auto linker = Connected(Settings());
    CRSManager manager("/nonexistent");
    CRSDevice device;
    device.manager = &manager;
    auto* group = static_cast<CRSGroup*>(device.AddGroup(std::make_unique<CRSGroup>()));
    struct Case {
        const char* item_id;
        bool valid;
        uint16_t type;
        uint16_t access;
    };
    // nsu= names the namespace by URI instead of by index. Access 3 is OPC_READABLE |
    // OPC_WRITEABLE, and 1 is readable only.
    const Case cases[] = {
        {"nsu=urn:kestrel:test;s=Double", true, VT_R8, 3},
        {"nsu=urn:kestrel:test;s=Boolean", true, VT_BOOL, 3},
        {"nsu=urn:kestrel:test;s=UInt64", true, VT_UI8, 3},
        {"nsu=urn:kestrel:test;s=String", true, VT_BSTR, 3},
        {"nsu=urn:kestrel:test;s=DateTime", true, VT_DATE, 3},
        {"nsu=urn:kestrel:test;s=ReadOnly", true, VT_I4, 1},
        {"nsu=urn:kestrel:test;s=Tank.Level", true, VT_R8, 3},
        {"i=2255", true, VT_BSTR, 1},                        // the server's namespace array
        {"nsu=urn:kestrel:test;s=NoSuchNode", false, 0, 0},  // unknown node
        {"nsu=urn:kestrel:test;s=Tank", false, 0, 0},        // an object, not a variable
        {"nsu=urn:other;s=Double", false, 0, 0},             // a namespace the server lacks
        {"Plant.Status", false, 0, 0},                       // a DA item id
    };
    std::vector<CRSTag*> tags;
    for (const Case& c : cases) {
        auto tag = std::make_unique<CRSTag>();
        tag->name = c.item_id;
        tag->item_id = c.item_id;
        // Setting the flag beforehand checks that a failed validation clears it, not merely that
        // it is never set.
        tag->flags |= kTagValidated;  // as an earlier validation may have left it
        tags.push_back(static_cast<CRSTag*>(group->AddTag(std::move(tag))));
    }
    const size_t valid = static_cast<size_t>(
        std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.valid; }));
    // validate_tags returns how many tags passed.
    EXPECT_EQ(validate_tags(*group, tags, *linker, nullptr), valid);
    for (size_t i = 0; i < tags.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ((tags[i]->flags & kTagValidated) != 0, c.valid) << c.item_id;
        EXPECT_EQ(tags[i]->requested_type, c.type) << c.item_id;
        EXPECT_EQ(tags[i]->access_rights, c.access) << c.item_id;
    }
    // Each of the four refused ids logs at least one failure line.
    EXPECT_GE(LinesStartingWith("Failed to validate item"), 4u);
}

TEST_F(UaBrowseTest, BrowsedLeavesBecomeTagsOfTheirTypesPointKind) {
    auto linker = Connected(Settings());
    CFXBranch root;
    ASSERT_EQ(Query(*linker, root, {"", false, true}), 0);
    CFXBranch& test = *Child(root, "Test");
    ASSERT_EQ(Query(*linker, test), 0);
    std::vector<CFXLeaf*> leaves;
    for (const auto& leaf : test.leaves) leaves.push_back(leaf.get());
    // The leaves are resolved against the server before they become tags.
    ASSERT_EQ(linker->resolve_items(leaves, nullptr).get(), 0);

    CRSManager manager("/nonexistent");
    CRSDevice device;
    device.manager = &manager;
    auto* group = static_cast<CRSGroup*>(device.AddGroup(std::make_unique<CRSGroup>()));
    // One tag is added per leaf, and the count returned equals the number of leaves.
    EXPECT_EQ(add_leaves_as_tags(*group, {leaves.begin(), leaves.end()}, false), leaves.size());
    // 1 analog, 2 digital, 5 character, as for DA items of those types.
    const std::map<std::string, int> kinds = {{"Double", 1},  {"Float", 1},  {"Int32", 2},
                                              {"Boolean", 2}, {"UInt64", 2}, {"String", 5}};
    for (const auto& [name, kind] : kinds) {
        const auto* tag = static_cast<const CRSTag*>(group->FindTag(name));
        ASSERT_TRUE(tag) << name;
        EXPECT_EQ(tag->point_kind, kind) << name;
        // Tags made from resolved leaves arrive already validated.
        EXPECT_EQ(tag->flags & kTagValidated, kTagValidated) << name;
        EXPECT_THAT(tag->item_id, HasSubstr(";s=" + name));
    }
}

TEST_F(UaBrowseTest, BranchesReadFromTreeFileAreFoundAgainByName) {
    TempHome dir("ua_tree");
    {
        auto linker = Connected(Settings());
        CFXBranch root;
        ASSERT_EQ(Query(*linker, root), 0);
        // The tree is saved inside this block, so the first linker is gone before the file is read
        // back.
        ASSERT_EQ(SaveTreeFile(dir.str(), root), 0);
    }
    CFXBranch root;
    ASSERT_EQ(LoadTreeFile(dir.str(), root), 0);
    CFXBranch* test = Child(root, "Test");
    ASSERT_TRUE(test);
    ASSERT_TRUE(test->node_id.empty());  // the file keeps names only
    auto linker = Connected(Settings());
    // With no node id stored, the query has to find the branch again by its name under the root.
    ASSERT_EQ(Query(*linker, *test), 0);
    EXPECT_THAT(LeafNames(*test), UnorderedElementsAreArray(kTestVariables));
}

TEST_F(UaBrowseTest, UserNameLoginTakesOnlyTheRightPassword) {
    struct Case {
        const char* account;
        const char* password;
        bool connects;
    };
    const Case cases[] = {
        {"operator", "secret", true},
        {"operator", "wrong", false},
        {"nobody", "secret", false},
    };
    for (const Case& c : cases) {
        UaBrowseSettings s = Settings();
        s.session.user_login = true;
        s.session.account = c.account;
        s.session.password = c.password;
        CRSUaLinker linker(s);
        // Each case uses a fresh linker. Both a wrong password and an unknown account are refused,
        // and every refusal leaves a non-empty reason.
        EXPECT_EQ(linker.browse_connect().get() == 0, c.connects) << c.account << c.password;
        EXPECT_EQ(linker.connected(), c.connects);
        EXPECT_EQ(linker.connect_failure().empty(), c.connects) << linker.connect_failure();
    }
}

TEST_F(UaBrowseTest, SecureSessionNeedsTheServerCertificateInTheTrustedFolder) {
    UaBrowseSettings s = Settings();
    s.session.security_mode = kUaSecuritySignAndEncrypt;
    s.session.security_policy = kUaPolicyBasic256Sha256;
    s.session.trusted_folder = home_->str() + "/trusted_servers";
    {
        CRSUaLinker linker(s);
        // The secure connect fails while the server's certificate is absent from the trusted
        // folder.
        EXPECT_EQ(linker.browse_connect().get(), kBrowseConnectFailed);
        // The refusal says where the certificate belongs.
        EXPECT_THAT(linker.connect_failure(), HasSubstr(s.session.trusted_folder));
    }
    // The client's certificate was made at first use in the PKI folder.
    EXPECT_TRUE(fs::exists(s.session.pki_dir + "/own/certs/client.der"));

    fs::create_directories(s.session.trusted_folder);
    // Copying the server's certificate into the trusted folder is enough for the next connect to
    // succeed.
    fs::copy_file(server_->CertificatePath(), s.session.trusted_folder + "/server.pem");
    auto linker = Connected(s);
    CFXBranch root;
    EXPECT_EQ(Query(*linker, root), 0);
    EXPECT_TRUE(Child(root, "Test"));
}

TEST_F(UaBrowseTest, AServerThatIsNotThereFailsWithItsReason) {
    UaBrowseSettings s = Settings();
    // Nothing listens on port 1 of the loopback address, so the connect is refused.
    s.session.endpoint_url = "opc.tcp://127.0.0.1:1";
    CRSUaLinker linker(s);
    EXPECT_EQ(linker.browse_connect().get(), kBrowseConnectFailed);
    // The failure reason names the endpoint that could not be reached.
    EXPECT_THAT(linker.connect_failure(), HasSubstr("opc.tcp://127.0.0.1:1"));
    CFXBranch root;
    // Without a connection, queries return kBrowseNotSupported and leave the branch's flags clear.
    EXPECT_EQ(linker.browse_query(root, {}).get(), kBrowseNotSupported);
    EXPECT_EQ(root.flags, 0);
}

}  // namespace
}  // namespace kestrel::testing
