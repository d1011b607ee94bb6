#pragma once
// The main loop of a desktop run: the core's loop interface served by Qt's event loop, so the
// window, the 50 ms duty, the Modbus sockets and posted messages all run on the one main thread.
#include <QObject>
#include <map>
#include <memory>

#include "kestrel/core/main_loop.h"

class QSocketNotifier;
class QTimer;

namespace kestrel {

class CQtMainLoop : public QObject, public IMainLoop {
    Q_OBJECT
  public:
    CQtMainLoop();
    ~CQtMainLoop() override;

    void Post(uint32_t msg, uint64_t wparam, uint64_t lparam) override;
    void SetMessageHandler(MessageHandler handler) override { handler_ = std::move(handler); }
    int AddTimer(int period_ms, std::function<void()> fn) override;
    void RemoveTimer(int id) override;
    int WatchReadable(int fd, std::function<void()> fn) override;
    int WatchWritable(int fd, std::function<void()> fn) override;
    void Unwatch(int id) override;
    void Quit() override;
    // Runs the Qt event loop until Quit(); returns its exit code.
    int Run();

  protected:
    void customEvent(QEvent* event) override;

  private:
    int Watch(int fd, bool write, std::function<void()> fn);

    MessageHandler handler_;
    std::map<int, QTimer*> timers_;
    std::map<int, QSocketNotifier*> watches_;
    int next_id_ = 1;
    bool running_ = false;
};

}  // namespace kestrel
