#pragma once
// Runs a browse job off the main thread while the window stays live: the progress window shows,
// the job runs on a worker, and a local event loop keeps the widgets drawn until it is done.
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>

#include "kestrel/opc/browse/browse_progress.h"
#include "kestrel/ui/wait_window.h"

namespace kestrel {

// The progress window as the browse jobs see it.
class CWaitProgress : public IBrowseProgress {
  public:
    explicit CWaitProgress(CWaitWnd* wait) : wait_(wait) {}
    void ShowProgress(bool show) override {
        if (wait_) wait_->ShowProgress(show);
    }
    void AddStatus(const std::string& text) override {
        if (wait_) wait_->AddStatus(text);
    }
    bool StopRequested() override { return wait_ && wait_->StopRequested(); }

  private:
    CWaitWnd* wait_;
};

// How often the main thread looks whether the job ended.
constexpr std::chrono::milliseconds kJobPollInterval{20};

// How many jobs wait in a nested event loop right now (main thread). While one does, the window
// refuses what would delete the objects the waiting command works on (devices, the edit model).
inline int& JobsWaiting() {
    static int waiting = 0;
    return waiting;
}

// Runs the event loop until `result` is ready or `stop` (when given) says so; true when ready.
template <class T>
bool WaitLive(const std::future<T>& result, const std::function<bool()>& stop = {}) {
    auto ready = [&] {
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (!ready() && !(stop && stop())) {
        struct Waiting {
            Waiting() { ++JobsWaiting(); }
            ~Waiting() { --JobsWaiting(); }
        } waiting;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (ready() || (stop && stop())) loop.quit();
        });
        poll.start(kJobPollInterval);
        loop.exec();
    }
    return ready();
}

// Waits for `result` with the event loop running; returns its value.
template <class T>
T AwaitJob(std::future<T> result) {
    WaitLive(result);
    return result.get();
}

// Waits for a job of the browse connection with `window` disabled (so no second command starts
// on the tree the job works on) and, when `show`, the progress window shown.
template <class T>
T AwaitBrowseJob(QWidget* window, CWaitWnd* wait, bool show, std::future<T> result) {
    if (window) window->setEnabled(false);
    if (show && wait) wait->ShowProgress(true);
    auto done = [&] {
        if (show && wait) wait->ShowProgress(false);
        if (window) window->setEnabled(true);
    };
    if constexpr (std::is_void_v<T>) {
        AwaitJob(std::move(result));
        done();
    } else {
        T value = AwaitJob(std::move(result));
        done();
        return value;
    }
}

// AwaitBrowseJob for a job that cannot stop by itself (one long server call): "终止" ends the
// wait, and nullopt tells the caller the job runs on without it (the job must own what it works
// on).
template <class T>
std::optional<T> AwaitBrowseJobOrStop(QWidget* window, CWaitWnd* wait, std::future<T> result) {
    if (window) window->setEnabled(false);
    if (wait) wait->ShowProgress(true);
    const bool ready = WaitLive(result, [wait] { return wait && wait->StopRequested(); });
    if (wait) wait->ShowProgress(false);
    if (window) window->setEnabled(true);
    if (!ready) return std::nullopt;
    return result.get();
}

}  // namespace kestrel
