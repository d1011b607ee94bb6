/*
 * Tests ComObject reference counting and interface answering, and the ConnectionPoint that holds
 * advised sinks. LiveComObjects counts the objects still alive, so each test compares it before
 * and after a scope to show that every reference was released.
 */
#include "kestrel/opc/com_object.h"

#include <gtest/gtest.h>

#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/opc_da.h"

namespace kestrel {
namespace {

class Shutdown final : public ComObject<IOPCShutdown> {
  public:
    HRESULT ShutdownRequest(const std::u16string&) override { return S_OK; }
};

// The class derives from IPersistFile but withholds it by overriding Offers, so QueryInterface
// refuses that interface.
class ServerWithoutCommon final : public ComObject<IOPCServerPublicGroups, IPersistFile> {
  protected:
    bool Offers(const IID& riid) const override { return riid != IPersistFile::iid; }
};

TEST(ComObject, CountsReferencesAndEndsWithTheLastRelease) {
    const long before = LiveComObjects();
    {
        ComPtr<Shutdown> a = MakeCom<Shutdown>();
        EXPECT_EQ(LiveComObjects(), before + 1);
        ComPtr<IOPCShutdown> b = a;  // copy adds one
        ComPtr<IUnknown> c;
        ASSERT_EQ(a.As(&c), S_OK);  // QueryInterface adds one
        // Three references are held (a, b and c), so AddRef returns 4 and Release brings the count
        // back to 3.
        EXPECT_EQ(a->AddRef(), 4u);
        EXPECT_EQ(a->Release(), 3u);
        // Moving transfers the reference and leaves the source empty.
        ComPtr<IOPCShutdown> moved = std::move(b);
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(LiveComObjects(), before);
}

TEST(ComObject, AnswersOnlyItsInterfaces) {
    ComPtr<ServerWithoutCommon> obj = MakeCom<ServerWithoutCommon>();
    ComPtr<IOPCServerPublicGroups> groups;
    EXPECT_EQ(obj.As(&groups), S_OK);
    ComPtr<IPersistFile> withheld;
    EXPECT_EQ(obj.As(&withheld), E_NOINTERFACE);
    EXPECT_FALSE(withheld);
    ComPtr<IOPCServer> absent;
    EXPECT_EQ(obj.As(&absent), E_NOINTERFACE);
    // A null output pointer is refused with E_INVALIDARG.
    EXPECT_EQ(obj->QueryInterface(IUnknown::iid, nullptr), E_INVALIDARG);
    // IUnknown is one identity whichever interface it is asked from.
    ComPtr<IUnknown> u1 = obj.As<IUnknown>(), u2 = groups.As<IUnknown>();
    EXPECT_EQ(u1.Get(), u2.Get());
}

TEST(ConnectionPoint, AdvisesUnadvisesAndRefusesWrongSinks) {
    const long before = LiveComObjects();
    {
        // With argument 1, a second Advise is refused with CONNECT_E_ADVISELIMIT, even for the
        // same sink.
        auto point = MakeCom<ConnectionPoint<IOPCShutdown>>(1);
        auto sink = MakeCom<Shutdown>();
        auto wrong = MakeCom<ServerWithoutCommon>();
        DWORD cookie = 0, other = 0;
        // A sink that lacks IOPCShutdown cannot connect.
        EXPECT_EQ(point->Advise(wrong.As<IUnknown>().Get(), &other), CONNECT_E_CANNOTCONNECT);
        ASSERT_EQ(point->Advise(sink.As<IUnknown>().Get(), &cookie), S_OK);
        EXPECT_EQ(point->Advise(sink.As<IUnknown>().Get(), &other), CONNECT_E_ADVISELIMIT);
        EXPECT_EQ(point->Sinks().size(), 1u);
        // An unknown cookie, or one already unadvised, gives CONNECT_E_NOCONNECTION.
        EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
        EXPECT_TRUE(point->Sinks().empty());
        // This sink stays advised and is released when the point ends, which the final
        // LiveComObjects check confirms.
        ASSERT_EQ(point->Advise(sink.As<IUnknown>().Get(), &cookie),
                  S_OK);  // kept until the point ends
    }
    EXPECT_EQ(LiveComObjects(), before);
}

}  // namespace
}  // namespace kestrel
