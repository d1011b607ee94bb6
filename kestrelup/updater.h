#pragma once
// CUpdater: the updater's one dialog ("AutoUpdate") as a headless state machine. It waits up to
// 20 ticks of 500 ms for the gateway to leave, asks one that stays to exit and gives it 5 s more,
// checks the new program's signature against the maker's key beside the installed program and
// that its release number is above the installed one's, replaces the program atomically
// (keeping the previous one) and starts the new gateway with the same home and mode; a new
// gateway that dies before it listens is rolled back. When nothing is installed, the old
// gateway is started again the same way.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/named_lock.h"
#include "kestrelup/updater_paths.h"

namespace kestrel::updater {

class CUpdater {
  public:
    static constexpr int kTickMs = 500;
    static constexpr int kMaxWaitTicks = 20;     // 10 s for the gateway to leave by itself
    static constexpr size_t kMaxWaitLines = 10;  // more and the list is emptied
    static constexpr int kExitChecks = 50;       // after the exit request: 5 s
    static constexpr int kExitCheckMs = 100;
    static constexpr int kStartChecks = 100;  // 10 s for the new gateway to listen or die
    static constexpr int kStartCheckMs = 100;

    enum class State {
        kWaiting,  // ticks run
        kEnded,    // installed (and started, or not as the user chose)
        kFailed,   // nothing installed; the list says why
    };

    struct Hooks {
        std::function<void(int ms)> sleep;  // the waits inside one tick; default: sleep
        std::function<bool()> ask_start;  // "程序升级成功!  是否立刻启动?"; default: yes
    };

    CUpdater(UpdaterPaths paths, Hooks hooks = {});
    ~CUpdater();

    // Dialog start: tells a running gateway that it is being waited for (1124/1).
    void Begin();
    // One 500 ms tick while the state is kWaiting.
    void OnTick();

    State GetState() const { return state_; }
    const std::string& Title() const { return title_; }
    const std::vector<std::string>& Lines() const { return lines_; }

  private:
    // True once this updater holds the gateway's instance lock: no gateway of the home runs,
    // and none can start while the program is replaced.
    bool GatewayGone();
    void Install();
    // Ends without installing; with `restart` (the gateway ended for the update) it is started
    // again as it ran, so the site keeps running.
    void Fail(const std::string& why, bool restart);
    // Starts the installed program; false when it could not be started or ended before it
    // listened on its window property.
    bool StartGateway();
    void Say(const std::string& line);
    void ReleaseLock();

    UpdaterPaths paths_;
    Hooks hooks_;
    platform::CNamedLock lock_;
    bool held_ = false;
    State state_ = State::kWaiting;
    int wait_ticks_ = 0;
    std::string title_;
    std::vector<std::string> lines_;
};

}  // namespace kestrel::updater
