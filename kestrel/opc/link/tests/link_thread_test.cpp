// The link on its own thread, as the gateway runs it: started by the run model's factory,
// callbacks served on the link thread, the bounded stop of a link whose server hangs.
#include <chrono>
#include <thread>

#include "kestrel/opc/link/rx_link_factory.h"
#include "kestrel/opc/link/tests/link_fixture.h"

namespace kestrel::testing {
namespace {

using LinkThread = LinkFixture;

// Polls `done` while simulation time runs on, for up to 20 s of real time.
template <class F>
bool Await(LinkFixture& f, F done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        f.Sim().Advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST_F(LinkThread, ValuesReachTheTagsFromTheLinkThread) {
    db_.SetLinkFactory([this](CDbDevice& d) { return CreateRxLink(d, services_); });
    db_.StartLinks();
    ASSERT_TRUE(device_->running());
    ASSERT_NE(device_->link(), nullptr);
    ASSERT_TRUE(Await(*this, [&] {
        DrainMain();
        return Tag(1).value.quality == kQualityGood && Tag(0).update_count > 1;
    }));
    EXPECT_EQ(Tag(1).value.number.f64, 75.0);
    db_.SignalStop();
    db_.WaitStopped();
    EXPECT_FALSE(device_->running());
    EXPECT_EQ(device_->link(), nullptr);
    EXPECT_EQ(Tag(1).link_item, nullptr);
}

TEST_F(LinkThread, StoppingALinkWhoseServerHangsEndsWithinTheBoundedWait) {
    Sim().HangCall("IOPCServer::GetStatus");  // the first status request after connecting
    auto handle = std::make_unique<CRxLinkHandle>(CRxLinkThread::Start(*device_, services_));
    std::weak_ptr<CRxLinkThread> link = handle->link();
    ASSERT_TRUE(Await(*this, [&] { return handle->link()->connected(); }));
    handle->SignalStop();
    EXPECT_FALSE(handle->WaitStopped(300));
    handle.reset();  // lets go of the thread, which still waits for the server
    EXPECT_FALSE(link.expired());
    Sim().ReleaseAllHangs();
    EXPECT_TRUE(Await(*this, [&] { return link.expired(); }));
    // Let go, the thread touched neither the tags nor the pool on its way out.
    EXPECT_EQ(Tag(0).link_item, nullptr);
    EXPECT_FALSE(pool1_.HasItems());
}

// An apply lets go of a link whose server hangs while a group is added; the device is freed once
// the 60 s are up. The thread, released later, must not walk the freed device (under ASan).
TEST_F(LinkThread, ThreadLetGoDuringAddGroupNeverTouchesTheFreedDevice) {
    Sim().HangCall("IOPCServer::AddGroup");
    auto handle = std::make_unique<CRxLinkHandle>(CRxLinkThread::Start(*device_, services_));
    std::weak_ptr<CRxLinkThread> link = handle->link();
    std::vector<std::string> logged;
    ASSERT_TRUE(Await(*this, [&] {
        for (LogRecord& r : handle->link()->log_queue().TakeAll()) logged.push_back(r.content);
        return std::find(logged.begin(), logged.end(), "Add Group: G1 ...") != logged.end();
    }));
    handle->SignalStop();
    EXPECT_FALSE(handle->WaitStopped(300));
    handle.reset();
    db_.RetireAll(static_cast<int64_t>(CSysClock::UptimeSec()));
    clock_.Advance(60000);
    ASSERT_EQ(db_.ExpireRetired(static_cast<int64_t>(CSysClock::UptimeSec())), 1u);
    device_ = nullptr;
    Sim().ReleaseAllHangs();
    EXPECT_TRUE(Await(*this, [&] { return link.expired(); }));
    EXPECT_FALSE(pool1_.HasItems());
}

}  // namespace
}  // namespace kestrel::testing
