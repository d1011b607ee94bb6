#include "kestrel/ui/qt_main_loop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

namespace kestrel {

namespace {

// A posted message travels as a Qt event: postEvent is safe from any thread and never blocks.
class MessageEvent : public QEvent {
  public:
    static QEvent::Type Kind() {
        static const int kind = QEvent::registerEventType();
        return static_cast<QEvent::Type>(kind);
    }
    MessageEvent(uint32_t m, uint64_t w, uint64_t l)
        : QEvent(Kind()), msg(m), wparam(w), lparam(l) {}
    uint32_t msg;
    uint64_t wparam, lparam;
};

}  // namespace

CQtMainLoop::CQtMainLoop() = default;

CQtMainLoop::~CQtMainLoop() {
    for (auto& [id, t] : timers_) delete t;
    for (auto& [id, n] : watches_) delete n;
}

void CQtMainLoop::Post(uint32_t msg, uint64_t wparam, uint64_t lparam) {
    QCoreApplication::postEvent(this, new MessageEvent(msg, wparam, lparam));
}

void CQtMainLoop::customEvent(QEvent* event) {
    if (event->type() != MessageEvent::Kind()) return;
    auto* m = static_cast<MessageEvent*>(event);
    if (handler_) handler_(m->msg, m->wparam, m->lparam);
}

int CQtMainLoop::AddTimer(int period_ms, std::function<void()> fn) {
    const int id = next_id_++;
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(period_ms);
    connect(timer, &QTimer::timeout, this, std::move(fn));
    timer->start();
    timers_[id] = timer;
    return id;
}

void CQtMainLoop::RemoveTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    // The timer may be the one whose callback is running now.
    it->second->deleteLater();
    timers_.erase(it);
}

int CQtMainLoop::Watch(int fd, bool write, std::function<void()> fn) {
    const int id = next_id_++;
    auto* n = new QSocketNotifier(fd, write ? QSocketNotifier::Write : QSocketNotifier::Read, this);
    connect(n, &QSocketNotifier::activated, this, [fn = std::move(fn)] { fn(); });
    watches_[id] = n;
    return id;
}

int CQtMainLoop::WatchReadable(int fd, std::function<void()> fn) {
    return Watch(fd, false, std::move(fn));
}

int CQtMainLoop::WatchWritable(int fd, std::function<void()> fn) {
    return Watch(fd, true, std::move(fn));
}

void CQtMainLoop::Unwatch(int id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    // Disabled at once (the socket may be closed and its number reused right after); deleted
    // later, since this may run inside the notifier's own callback.
    it->second->setEnabled(false);
    it->second->deleteLater();
    watches_.erase(it);
}

int CQtMainLoop::Run() {
    running_ = true;
    const int rc = QCoreApplication::exec();
    running_ = false;
    return rc;
}

void CQtMainLoop::Quit() {
    // exit() rather than quit(): quit() would first ask every window to close, and the shutdown
    // has already settled what the windows may still ask. Only a running loop is told: exit()
    // without one would make every later dialog's own loop end at once.
    if (running_) QCoreApplication::exit(0);
}

}  // namespace kestrel
