#pragma once
// LoopWatch: a socket registered with a main loop for readability or writability, unregistered
// when the owner goes. It must be reset before the socket is closed, so that a reused descriptor
// number never reaches the old handler.
#include <functional>
#include <utility>

#include "kestrel/core/main_loop.h"

namespace kestrel {

enum class Readiness { kReadable, kWritable };

class LoopWatch {
  public:
    LoopWatch() = default;
    LoopWatch(IMainLoop* loop, int fd, std::function<void()> fn,
              Readiness readiness = Readiness::kReadable)
        : loop_(loop), id_(Add(loop, fd, std::move(fn), readiness)) {}
    ~LoopWatch() { Reset(); }
    LoopWatch(LoopWatch&& o) noexcept
        : loop_(std::exchange(o.loop_, nullptr)), id_(std::exchange(o.id_, 0)) {}
    LoopWatch& operator=(LoopWatch&& o) noexcept {
        if (this != &o) {
            Reset();
            loop_ = std::exchange(o.loop_, nullptr);
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    void Reset() {
        if (loop_ != nullptr && id_ > 0) loop_->Unwatch(id_);
        loop_ = nullptr;
        id_ = 0;
    }
    bool active() const { return id_ > 0; }

  private:
    static int Add(IMainLoop* loop, int fd, std::function<void()> fn, Readiness readiness) {
        if (loop == nullptr) return 0;
        return readiness == Readiness::kReadable ? loop->WatchReadable(fd, std::move(fn))
                                                 : loop->WatchWritable(fd, std::move(fn));
    }

    IMainLoop* loop_ = nullptr;
    int id_ = 0;
};

}  // namespace kestrel
