/*
 * Exercises the process-wide ClassRegistry through its COM-style entry points. For each test, the
 * fixture registers two classes with different categories and holds their Registration handles;
 * ending a handle removes its class. The tests resolve ProgIDs and CLSID texts, create objects
 * with per-interface results, check which node names count as this computer, and enumerate classes
 * through the server list object.
 */
#include "kestrel/opc/class_registry.h"

#include <gtest/gtest.h>

#include "kestrel/opc/opc_ae.h"
#include "kestrel/opc/opc_enum.h"

namespace kestrel {
namespace {

constexpr CLSID kTestClsid{
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr CLSID kOtherClsid{
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};

// Offers IOPCServerPublicGroups and IOPCShutdown only.
class TestObject final : public ComObject<IOPCServerPublicGroups, IOPCShutdown> {
  public:
    HRESULT ShutdownRequest(const std::u16string&) override { return S_OK; }
};

// One factory serves both registered classes, so each answers exactly the interfaces TestObject
// offers.
HRESULT CreateTestObject(const IID& riid, void** ppv) {
    return MakeCom<TestObject>()->QueryInterface(riid, ppv);
}

class ClassRegistryTest : public ::testing::Test {
  protected:
    // Members are initialized before each test body and destroyed after it, so every test sees
    // both classes and the registry loses them again when the fixture ends.
    ClassRegistry::Registration reg_ = ClassRegistry::Instance().Register(
        ClassInfo{kTestClsid, u"Test.Server.1", u"Test server", {CATID_OPCDAServer20}},
        CreateTestObject);
    ClassRegistry::Registration other_ = ClassRegistry::Instance().Register(
        ClassInfo{kOtherClsid, u"Test.Events.1", u"Test events", {CATID_OPCAEServer10}},
        CreateTestObject);
};

TEST_F(ClassRegistryTest, ResolvesProgIdsAndClassIdTexts) {
    CLSID clsid;
    // The lookup ignores case: the lower-case text finds the class registered as Test.Server.1.
    EXPECT_EQ(CLSIDFromProgID(u"test.server.1", &clsid), S_OK);
    EXPECT_EQ(clsid, kTestClsid);
    EXPECT_EQ(CLSIDFromProgID(u"Unknown.Server", &clsid), CO_E_CLASSSTRING);
    // A failed lookup sets the output to GUID_NULL rather than leaving the earlier value in place.
    EXPECT_EQ(clsid, GUID_NULL);
    EXPECT_EQ(CLSIDFromString(StringFromCLSID(kTestClsid), &clsid), S_OK);
    EXPECT_EQ(clsid, kTestClsid);
    EXPECT_EQ(StringFromCLSID(kTestClsid), u"{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(CLSIDFromString(u"not a class id", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ClassRegistryTest, RegistrationEndsWithItsOwner) {
    {
        // The temporary registration lives only inside this block; once it ends, the ProgID no
        // longer resolves.
        ClassRegistry::Registration temp = ClassRegistry::Instance().Register(
            ClassInfo{{0x99, 0, 0, {}}, u"Temp.Server", u"", {}}, CreateTestObject);
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(u"Temp.Server", &clsid), S_OK);
    }
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"Temp.Server", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ClassRegistryTest, CreatesWithPerInterfaceResults) {
    const IID* wanted[] = {&IOPCServer::iid, &IOPCShutdown::iid, &IOPCServerPublicGroups::iid,
                           &IOPCEventServer::iid};
    MULTI_QI qi[4];
    for (int i = 0; i < 4; ++i) qi[i].pIID = wanted[i];
    // Two of the four requested interfaces are offered, so the call as a whole returns
    // CO_S_NOTALLINTERFACES, while each MULTI_QI entry carries its own HRESULT.
    EXPECT_EQ(CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_SERVER, nullptr, 4, qi),
              CO_S_NOTALLINTERFACES);
    EXPECT_EQ(qi[0].hr, E_NOINTERFACE);
    EXPECT_EQ(qi[1].hr, S_OK);
    EXPECT_EQ(qi[2].hr, S_OK);
    EXPECT_EQ(qi[3].hr, E_NOINTERFACE);
    ComPtr<IOPCShutdown> shutdown = MultiQiAs<IOPCShutdown>(qi[1]);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->ShutdownRequest(u"x"), S_OK);
    // MultiQiAs yields nothing when the entry asked for a different interface or when its request
    // failed.
    EXPECT_FALSE(MultiQiAs<IOPCServer>(qi[1]));  // asked for another interface
    EXPECT_FALSE(MultiQiAs<IOPCServer>(qi[0]));

    MULTI_QI none;
    none.pIID = &IOPCServer::iid;
    // When none of the requested interfaces is offered, the overall result is E_NOINTERFACE rather
    // than a partial success.
    EXPECT_EQ(CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_SERVER, nullptr, 1, &none),
              E_NOINTERFACE);
    none.pIID = &IOPCShutdown::iid;
    // The other class uses the same factory, so it too answers IOPCShutdown.
    EXPECT_EQ(CoCreateInstanceEx(kOtherClsid, nullptr, CLSCTX_SERVER, nullptr, 1, &none), S_OK);

    const CLSID unknown{0x42, 0, 0, {}};
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_SERVER, IOPCShutdown::iid, &p),
              REGDB_E_CLASSNOTREG);
    // A failed creation leaves the output pointer null.
    EXPECT_EQ(p, nullptr);
}

TEST_F(ClassRegistryTest, OnlyThisComputerIsReachable) {
    const std::string host = ThisComputerName();
    struct Case {
        std::u16string node;
        bool local;
    };
    // The empty node, localhost in any letter case, the loopback address and this computer's own
    // name all count as local; every other node is refused.
    const Case cases[] = {{u"", true},
                          {u"localhost", true},
                          {u"LOCALHOST", true},
                          {u"127.0.0.1", true},
                          {std::u16string(host.begin(), host.end()), true},
                          {u"plant-scada-07", false},
                          {u"10.0.0.5", false}};
    for (const Case& c : cases) {
        COSERVERINFO info{c.node, nullptr};
        MULTI_QI qi;
        qi.pIID = &IOPCShutdown::iid;
        const HRESULT hr =
            CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
        if (c.local) {
            EXPECT_EQ(hr, S_OK) << std::string(c.node.begin(), c.node.end());
        } else {
            // A remote node fails both the call and the entry with the RPC-unavailable HRESULT,
            // whose message text is checked as well.
            EXPECT_EQ(hr, RPC_S_SERVER_UNAVAILABLE_HR);
            EXPECT_EQ(qi.hr, RPC_S_SERVER_UNAVAILABLE_HR);
            EXPECT_EQ(HresultMessage(hr), "The RPC server is unavailable.");
        }
    }
}

TEST_F(ClassRegistryTest, ServerListEnumeratesByCategory) {
    ComPtr<IOPCServerList> list;
    ASSERT_EQ(CoCreateInstance(CLSID_OpcServerList, nullptr, CLSCTX_SERVER, IOPCServerList::iid,
                               list.PutVoid()),
              S_OK);
    ComPtr<IEnumGUID> classes;
    // Using the same category as both implemented and required leaves only the DA class; the AE
    // class fails both filters.
    ASSERT_EQ(
        list->EnumClassesOfCategories(1, &CATID_OPCDAServer20, 1, &CATID_OPCDAServer20, &classes),
        S_OK);
    std::vector<GUID> found;
    // Each call asks for one GUID; the loop stops at the first result other than S_OK.
    while (classes->Next(1, &found) == S_OK) {
    }
    ASSERT_EQ(found.size(), 1u);  // fetched one at a time until the enumerator runs dry
    EXPECT_EQ(found[0], kTestClsid);
    std::u16string progId, userType;
    EXPECT_EQ(list->GetClassDetails(kTestClsid, &progId, &userType), S_OK);
    EXPECT_EQ(progId, u"Test.Server.1");
    EXPECT_EQ(userType, u"Test server");
    // An unregistered CLSID gives REGDB_E_CLASSNOTREG.
    EXPECT_EQ(list->GetClassDetails(GUID{0x42, 0, 0, {}}, &progId, &userType), REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace kestrel
