/*
 * Checks CNamedLock, a lock named by a key and backed by a file in the runtime directory: Open
 * must succeed before TryLock or Lock take effect, the lock excludes other processes and other
 * threads using the same object, and a holder that dies leaves it free.
 */
#include "common/platform/named_lock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/tests/test_support.h"

namespace kestrel::platform {
namespace {

class NamedLock : public testing::RuntimeDirTest {};

TEST_F(NamedLock, LockFileLivesInTheRuntimeDirectory) {
    EXPECT_EQ(LockFilePath("K"), runtime_.Path() + "/K.lock");
    testing::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    // Without XDG_RUNTIME_DIR the lock file goes to a per-user directory under /tmp named by the
    // effective uid.
    EXPECT_EQ(LockFilePath("K"), "/tmp/kestrel-" + std::to_string(::geteuid()) + "/K.lock");
}

TEST_F(NamedLock, SecondProcessCannotTakeAHeldLock) {
    const std::string key = UniqueKey("INSTANCE");
    CNamedLock lock(key);
    ASSERT_EQ(lock.Open(), 0);
    ASSERT_TRUE(lock.TryLock());
    auto child_try = [&] {
        CNamedLock other(key);
        return other.Open() == 0 && other.TryLock() ? 1 : 0;
    };
    // The child returns 1 only if it opened and took the lock, so 0 here means it was refused
    // while the parent holds it.
    EXPECT_EQ(testing::RunInChild(child_try), 0);
    lock.Unlock();
    EXPECT_EQ(testing::RunInChild(child_try), 1);
}

TEST_F(NamedLock, CrashedHolderLeavesItFree) {
    const std::string key = UniqueKey("CRASH");
    testing::Pipe locked;
    const pid_t child = testing::StartChild([&] {
        CNamedLock held(key);
        if (held.Open() != 0 || held.Lock() != 0) return 1;
        locked.Send();
        ::pause();  // killed while holding the lock
        return 0;
    });
    ASSERT_EQ(locked.Wait(), 'x');
    CNamedLock lock(key);
    ASSERT_EQ(lock.Open(), 0);
    EXPECT_FALSE(lock.TryLock());
    ::kill(child, SIGKILL);
    // A child killed by a signal reports -1, and its lock is then free without any unlock.
    EXPECT_EQ(testing::WaitChild(child), -1);
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
}

TEST_F(NamedLock, BlockingLockWaitsForTheOtherProcess) {
    const std::string key = UniqueKey("MTX");
    CNamedLock lock(key);
    ASSERT_EQ(lock.Open(), 0);
    ASSERT_EQ(lock.Lock(), 0);
    testing::Pipe from_child;
    const pid_t child = testing::StartChild([&] {
        CNamedLock other(key);
        if (other.Open() != 0) return 1;
        from_child.Send('s');
        if (other.Lock() != 0) return 2;
        from_child.Send('l');  // only possible once the parent has unlocked
        other.Unlock();
        return 0;
    });
    ASSERT_EQ(from_child.Wait(), 's');
    // While the parent holds the lock the child must stay blocked.
    EXPECT_FALSE(from_child.Ready(300));
    lock.Unlock();
    EXPECT_EQ(from_child.Wait(), 'l');
    EXPECT_EQ(testing::WaitChild(child), 0);
}

TEST_F(NamedLock, ThreadsOfOneProcessTakeTurnsOnOneObject) {
    CNamedLock lock(UniqueKey("THREADS"));
    ASSERT_EQ(lock.Open(), 0);
    ASSERT_EQ(lock.Lock(), 0);
    bool other_got_it = true;
    // A second thread is refused even though its own process already holds the lock.
    std::thread([&] { other_got_it = lock.TryLock(); }).join();
    EXPECT_FALSE(other_got_it);
    lock.Unlock();

    // A non-atomic counter stays exact only when the lock excludes the other thread.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            // The guard holds the lock for one iteration; the yield between read and write would
            // let the other thread interleave if exclusion failed.
            CNamedLockGuard g(lock);
            const int v = counter;
            std::this_thread::yield();
            counter = v + 1;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

TEST_F(NamedLock, UnopenedLockRefuses) {
    CNamedLock lock(UniqueKey("NEVER"));
    EXPECT_FALSE(lock.TryLock());
    EXPECT_EQ(lock.Lock(), -1);
    testing::ScopedEnv gone("XDG_RUNTIME_DIR", runtime_.Path() + "/missing");
    EXPECT_EQ(lock.Open(), -1);
    // A failed Open records errno in Error() and still keeps the path it tried.
    EXPECT_EQ(lock.Error(), ENOENT);
    EXPECT_EQ(lock.Path().rfind(runtime_.Path() + "/missing/", 0), 0u);
}

}  // namespace
}  // namespace kestrel::platform
