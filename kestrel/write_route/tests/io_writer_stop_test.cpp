// A device's link is started and stopped by the main thread (apply, the start and stop commands)
// while channel threads write through it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kestrel/core/log.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/write_route/io_write_request.h"
#include "kestrel/write_route/io_writer.h"

namespace kestrel {
namespace {

struct Counters {
    std::atomic<int> queued{0};
    std::atomic<int> after_stop{0};  // writes that reached a link already told to stop
};

class StopAwareLink : public IDeviceLink, public IWriteQueue {
  public:
    explicit StopAwareLink(Counters& counters) : counters_(counters) {}
    void SignalStop() override { stopped_ = true; }
    bool WaitStopped(int) override { return true; }
    IWriteQueue* write_queue() override { return this; }
    void QueueWrite(std::unique_ptr<IoWriteRequest>) override {
        if (stopped_) ++counters_.after_stop;
        ++counters_.queued;
    }

  private:
    Counters& counters_;
    std::atomic<bool> stopped_{false};
};

class NoAnswers : public IWriteAnswerSink {
  public:
    void DeliverWriteAnswer(std::unique_ptr<IoWriteRequest>) override {}
};

TEST(IoWriteWhileLinksStop, EveryWriteIsQueuedOnARunningLinkOrRefused) {
    Counters counters;
    CDb db("/nonexistent");
    auto owned = std::make_unique<CDbDevice>();
    owned->name = "os1";
    CDbDevice* device = db.AddDevice(std::move(owned));
    auto* group = static_cast<CDbGroup*>(device->AddGroup(device->NewGroup()));
    auto* tag = static_cast<CDbTag*>(group->AddTag(group->NewTag()));
    db.SetLinkFactory([&counters](CDbDevice&) -> std::unique_ptr<IDeviceLink> {
        return std::make_unique<StopAwareLink>(counters);
    });
    ASSERT_TRUE(db.StartLink(*device));

    NoAnswers sink;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<int> attempts{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&] {
            while (!done) {
                ++attempts;
                const int32_t r = IoWrite(sink, *tag, Value::Int32(1), IoWritePath::kHttp);
                if (r == kIoWriteLinkStopped) ++refused;
            }
        });
    }
    // Stopping frees the link; a writer that read the device's link unguarded would use it
    // after it was freed (AddressSanitizer) or queue on a link that was told to stop. Each phase
    // lasts until the writers have seen it, so both outcomes meet every switch.
    auto await_more = [](const std::atomic<int>& counter) {
        const int before = counter.load();
        while (counter.load() == before) std::this_thread::yield();
    };
    for (int i = 0; i < 300; ++i) {
        await_more(counters.queued);
        ASSERT_TRUE(db.StopLink(*device));
        EXPECT_FALSE(db.StopLink(*device));
        await_more(refused);
        ASSERT_TRUE(db.StartLink(*device));
        EXPECT_FALSE(db.StartLink(*device));
    }
    done = true;
    for (auto& w : writers) w.join();
    GeneralLogQueue().TakeAll();

    EXPECT_EQ(counters.after_stop.load(), 0);
    EXPECT_EQ(counters.queued + refused, attempts.load());
    db.SignalStop();
    db.WaitStopped();
    EXPECT_FALSE(device->running());
    EXPECT_EQ(IoWrite(sink, *tag, Value::Int32(1), IoWritePath::kHttp), kIoWriteLinkStopped);
    GeneralLogQueue().TakeAll();
}

}  // namespace
}  // namespace kestrel
