// The Qt loop serves the core exactly like the poll loop: messages posted from other threads
// arrive in order on the main thread, timers repeat, socket watches fire and can end themselves.
#include "kestrel/ui/qt_main_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

// Runs the event loop until `done` or 5 s pass.
template <class F>
bool Spin(F done) {
    // Each pass lets queued events, timers and socket notifiers run for up to 10 ms; the last
    // done() check reports whether the condition held when the 5 s ran out.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(QtMainLoop, MessagesFromOtherThreadsArriveInOrderOnTheMainThread) {
    CQtMainLoop loop;
    const auto main_id = std::this_thread::get_id();
    std::vector<uint64_t> got;
    bool foreign = false;
    loop.SetMessageHandler([&](uint32_t msg, uint64_t w, uint64_t l) {
        foreign |= std::this_thread::get_id() != main_id;
        EXPECT_EQ(msg, 0x478u);
        EXPECT_EQ(l, w * 2);
        got.push_back(w);
    });
    // All 1000 posts are queued before the loop runs at all, so order and count are checked on
    // events already waiting in Qt's queue.
    std::thread producer([&] {
        for (uint64_t i = 0; i < 1000; ++i) loop.Post(0x478, i, i * 2);
    });
    producer.join();
    ASSERT_TRUE(Spin([&] { return got.size() == 1000; }));
    EXPECT_FALSE(foreign);
    for (uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
}

TEST(QtMainLoop, TimersRepeatUntilRemovedEvenFromTheirOwnCallback) {
    CQtMainLoop loop;
    int ticks = 0;
    int id = 0;
    // A 1 ms period makes the ticks come quickly; id is captured by reference because it is
    // assigned only after AddTimer returns.
    id = loop.AddTimer(1, [&] {
        if (++ticks == 3) loop.RemoveTimer(id);
    });
    ASSERT_TRUE(Spin([&] { return ticks >= 3; }));
    // Gives the timer removed inside its own callback 50 ms in which it could tick again; ticks
    // must stay at 3.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(ticks, 3);
}

TEST(QtMainLoop, SocketWatchesFireAndEndThemselves) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    CQtMainLoop loop;
    int readable = 0, writable = 0;
    int rid = 0, wid = 0;
    rid = loop.WatchReadable(fds[0], [&] {
        char buf[16];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
        ++readable;
        loop.Unwatch(rid);
    });
    wid = loop.WatchWritable(fds[1], [&] {
        ++writable;
        loop.Unwatch(wid);
    });
    // The byte makes fds[0] readable, while fds[1] is writable from the start, so both watches
    // fire.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_TRUE(Spin([&] { return readable == 1 && writable == 1; }));
    // A second byte would fire the read watch again if Unwatch had left its notifier enabled.
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(readable, 1);
    EXPECT_EQ(writable, 1);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace kestrel
