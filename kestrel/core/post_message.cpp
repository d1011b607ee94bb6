/*
 * Keeps the main loop pointer in one atomic, so any thread can post to the loop, and
 * PostMainMessage drops messages while no loop is set.
 */
#include <atomic>

#include "kestrel/core/main_loop.h"
#include "kestrel/core/messages.h"

namespace kestrel {

namespace {
std::atomic<IMainLoop*> g_main_loop{nullptr};
}

void SetMainLoop(IMainLoop* loop) {
    g_main_loop.store(loop);
}

IMainLoop* MainLoop() {
    return g_main_loop.load();
}

bool PostMainMessage(uint32_t msg, uint64_t wparam, uint64_t lparam) {
    IMainLoop* loop = g_main_loop.load();
    if (loop == nullptr) return false;
    loop->Post(msg, wparam, lparam);
    return true;
}

}  // namespace kestrel
