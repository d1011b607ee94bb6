#pragma once
// The main thread's loop as the core sees it: posted messages from any thread, periodic timers
// and sockets to watch for readability or for room to write. CPollLoop serves headless runs and
// tests (which can step it by hand); the desktop window supplies its own implementation.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kestrel {

class IMainLoop {
  public:
    using MessageHandler = std::function<void(uint32_t msg, uint64_t wparam, uint64_t lparam)>;

    virtual ~IMainLoop() = default;
    // Any thread. Never blocks on the main thread.
    virtual void Post(uint32_t msg, uint64_t wparam, uint64_t lparam) = 0;
    virtual void SetMessageHandler(MessageHandler handler) = 0;
    // Main thread only. Ids are positive.
    virtual int AddTimer(int period_ms, std::function<void()> fn) = 0;
    virtual void RemoveTimer(int id) = 0;
    virtual int WatchReadable(int fd, std::function<void()> fn) = 0;
    // `fn` runs while the socket can take more bytes (or has failed: the send then tells);
    // watch only while output waits, or the loop never sleeps.
    virtual int WatchWritable(int fd, std::function<void()> fn) = 0;
    // Ends a watch of either kind.
    virtual void Unwatch(int id) = 0;
    virtual void Quit() = 0;
};

class CPollLoop : public IMainLoop {
  public:
    CPollLoop();
    ~CPollLoop() override;

    void Post(uint32_t msg, uint64_t wparam, uint64_t lparam) override;
    void SetMessageHandler(MessageHandler handler) override { handler_ = std::move(handler); }
    int AddTimer(int period_ms, std::function<void()> fn) override;
    void RemoveTimer(int id) override;
    int WatchReadable(int fd, std::function<void()> fn) override;
    int WatchWritable(int fd, std::function<void()> fn) override;
    void Unwatch(int id) override;
    void Quit() override { quit_ = true; }

    // Runs until Quit(). Returns 0.
    int Run();
    // One pass: waits at most timeout_ms for something to do, then handles posted messages,
    // readable sockets and due timers. Returns false once Quit() was called.
    bool RunOnce(int timeout_ms);
    bool QuitRequested() const { return quit_; }

  private:
    struct Timer {
        int period_ms;
        int64_t due_ms;
        std::function<void()> fn;
    };
    struct Watch {
        int fd;
        short events;  // POLLIN or POLLOUT
        std::function<void()> fn;
    };
    struct Message {
        uint32_t msg;
        uint64_t wparam, lparam;
    };
    static int64_t NowMs();
    int AddWatch(int fd, short events, std::function<void()> fn);
    void DispatchMessages();

    int wake_fd_ = -1;  // eventfd
    std::mutex mu_;
    std::deque<Message> messages_;
    MessageHandler handler_;
    std::map<int, Timer> timers_;
    std::map<int, Watch> watches_;
    int next_id_ = 1;
    bool quit_ = false;
};

}  // namespace kestrel
