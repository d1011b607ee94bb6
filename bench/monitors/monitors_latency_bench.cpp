// How late the main thread answers while 100,000 values per second flow from a producer thread
// through pool 1 into the tag database (the real drain), with log records and alarm lists on
// the side. Measured twice in one run: headless (the poll loop) and with the desktop window on
// the offscreen platform, the output pane, the message, event and Modbus monitor windows open.
// A probe thread posts a message every millisecond; its delay to the main thread's handler is
// the figure.
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/app/app.h"
#include "kestrel/app/runtime_control.h"
#include "kestrel/channels/channel.h"
#include "kestrel/core/log.h"
#include "kestrel/core/messages.h"
#include "kestrel/events/event_store.h"
#include "kestrel/project/point_table.h"
#include "kestrel/tagdb/change_batch.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/object_pool.h"
#include "kestrel/tagdb/run_model.h"
#include "kestrel/ui/commands.h"
#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/qt_main_loop.h"

namespace fs = std::filesystem;

namespace kestrel {
namespace {

constexpr int kTags = 1000;
constexpr int kBatchEveryMs = 10;  // kTags values each: 100,000 values per second
constexpr int kLogPerSecond = 50;
constexpr int kEventListsPerSecond = 10;
constexpr int kRunMs = 5000;
constexpr int kWarmUpMs = 1500;
constexpr uint32_t kProbeMsg = 0x7F00;

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The application's loop with the probe's message taken out before the application sees it.
class CProbeLoop : public IMainLoop {
  public:
    explicit CProbeLoop(IMainLoop& inner) : inner_(inner) {}
    void Post(uint32_t msg, uint64_t w, uint64_t l) override { inner_.Post(msg, w, l); }
    void SetMessageHandler(MessageHandler handler) override {
        inner_.SetMessageHandler(
            [this, handler = std::move(handler)](uint32_t m, uint64_t w, uint64_t l) {
                if (m == kProbeMsg) {
                    delays_us.push_back((NowNs() - static_cast<int64_t>(w)) / 1000);
                    return;
                }
                if (handler) handler(m, w, l);
            });
    }
    int AddTimer(int ms, std::function<void()> fn) override { return inner_.AddTimer(ms, fn); }
    void RemoveTimer(int id) override { inner_.RemoveTimer(id); }
    int WatchReadable(int fd, std::function<void()> fn) override {
        return inner_.WatchReadable(fd, fn);
    }
    int WatchWritable(int fd, std::function<void()> fn) override {
        return inner_.WatchWritable(fd, fn);
    }
    void Unwatch(int id) override { inner_.Unwatch(id); }
    void Quit() override { inner_.Quit(); }

    std::vector<int64_t> delays_us;  // main thread only

  private:
    IMainLoop& inner_;
};

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Device "D" (no OPC link) with one group of kTags tags; the Modbus channel on 127.0.0.1.
bool MakeHome(const fs::path& home) {
    fs::remove_all(home);
    const fs::path project = home / "xoproject";
    WriteFile(project / "ks_opc.xml",
              "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"1\">\r\n<rx>\r\n"
              "<device guid=\"G-D\" path=\"D\"/>\r\n</rx>\r\n<tx>\r\n"
              "<ch drv=\"1\" name=\"md\" desc=\"\" cflg=\"1\" pflg=\"0\" port=\"0\" "
              "bind=\"127.0.0.1\"/>\r\n</tx>\r\n</root>\r\n");
    WriteFile(project / "D" / "_inf.xml",
              "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root>\r\n"
              "<param name=\"D\" flag=\"0\"/>\r\n</root>\r\n");
    CRSDevice d;
    d.name = "D";
    d.directory = (project / "D").string();
    IBaseGroup* group = d.AddGroup(d.NewGroup());
    group->name = "G";
    for (int i = 0; i < kTags; ++i)
        group->AddTag(std::make_unique<CRSTag>())->name = "T" + std::to_string(i);
    d.dirty = true;
    return SavePointTable(d) == 0;
}

struct Figures {
    size_t probes = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    uint64_t values = 0;
};

Figures Summarise(std::vector<int64_t> us, uint64_t values) {
    Figures f;
    f.values = values;
    f.probes = us.size();
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return static_cast<double>(
                   us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]) /
               1000.0;
    };
    f.p50_ms = at(0.50);
    f.p99_ms = at(0.99);
    f.max_ms = static_cast<double>(us.back()) / 1000.0;
    return f;
}

// The producer (values, log records, alarm lists) and the probe, for kRunMs.
class Load {
  public:
    Load(CKestrelApp& app, IMainLoop& loop) : app_(app), loop_(loop) {
        for (const auto& g : app.RunModel().devices.at(0)->groups)
            for (const auto& t : g->tags) tags_.push_back(static_cast<CDbTag*>(t.get()));
    }
    void Start() {
        running_ = true;
        producer_ = std::thread([this] { Produce(); });
        probe_ = std::thread([this] {
            while (running_) {
                loop_.Post(kProbeMsg, static_cast<uint64_t>(NowNs()), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void Stop() {
        running_ = false;
        producer_.join();
        probe_.join();
    }
    uint64_t values() const { return values_; }

  private:
    void Produce() {
        auto next = Clock::now();
        for (int step = 0; running_; ++step) {
            auto batch = std::make_unique<ChangeBatch>();
            batch->Reserve(tags_.size());
            const Value value = Value::Int32(step);
            for (CDbTag* tag : tags_)
                batch->Add(static_cast<CDbGroup*>(tag->owner), tag, value, 0xC0, 0);
            values_ += tags_.size();
            app_.Pool1().Push(std::move(batch));
            loop_.Post(kMsgOpc, kOpcDataChange, 0);
            const int ms = step * kBatchEveryMs;
            if (ms % (1000 / kLogPerSecond) == 0)
                Log(kLogInfo, "bench", "value step " + std::to_string(step));
            if (ms % (1000 / kEventListsPerSecond) == 0) {
                COPCEventRecord r;
                r.device = "D";
                r.message = "alarm " + std::to_string(step);
                r.json = event_json(r);
                app_.Events().AddEventBatch(EventList{r});
                loop_.Post(kMsgOpc, kOpcEvents, 0);
            }
            next += std::chrono::milliseconds(kBatchEveryMs);
            std::this_thread::sleep_until(next);
        }
    }

    CKestrelApp& app_;
    IMainLoop& loop_;
    std::vector<CDbTag*> tags_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> values_{0};
    std::thread producer_, probe_;
};

AppOptions OptionsFor(const fs::path& home, bool headless) {
    AppOptions o;
    o.home = home.string();
    o.headless = headless;
    o.start_watchdog = false;
    return o;
}

Figures RunHeadless(const fs::path& home) {
    CPollLoop poll;
    CProbeLoop loop(poll);
    CKestrelApp app(OptionsFor(home, true), loop);
    if (app.InitInstance() != CKestrelApp::Init::kRun || !app.StartUp()) return {};
    Load load(app, loop);
    load.Start();
    poll.AddTimer(kRunMs, [&] { poll.Quit(); });
    poll.Run();
    load.Stop();
    app.Shutdown();
    return Summarise(loop.delays_us, load.values());
}

Figures RunWindow(const fs::path& home) {
    CQtMainLoop qt;
    CProbeLoop loop(qt);
    CKestrelApp app(OptionsFor(home, false), loop);
    if (app.InitInstance() != CKestrelApp::Init::kRun) return {};
    CMainFrame frame(app);
    frame.show();
    if (!app.StartUp()) return {};
    frame.Refresh();
    frame.OnCommand(kCmdMessageWindow);
    frame.OnCommand(kCmdEventWindow);
    frame.OnCommand(kCmdModbus);  // the run state: the channel's traffic monitor
    // The windows' first layout and paint (fonts loaded, the monitor opened on its timer) come
    // before the measurement, as they do long before a flood in a running gateway.
    QTimer::singleShot(kWarmUpMs, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    Load load(app, loop);
    load.Start();
    // exit, not quit: quitting a GUI application first asks every window to close, and the
    // frame would ask its close question.
    QTimer::singleShot(kRunMs, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    load.Stop();
    app.Shutdown();
    return Summarise(loop.delays_us, load.values());
}

void Print(const char* name, const Figures& f) {
    std::printf("%-34s probes %6zu  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  values %llu\n", name,
                f.probes, f.p50_ms, f.p99_ms, f.max_ms, static_cast<unsigned long long>(f.values));
}

int Run(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const fs::path base =
        fs::temp_directory_path() / ("kestrel_monitors_bench_" + std::to_string(::getpid()));
    ::setenv("KESTREL_SECRET_KEY", (base / "secret.key").c_str(), 1);
    if (!MakeHome(base / "headless") || !MakeHome(base / "window")) {
        std::fprintf(stderr, "cannot write the bench homes under %s\n", base.c_str());
        return 1;
    }
    // The headless run prints every log row; the figures stay readable without them.
    std::fflush(stderr);
    const int saved_err = ::dup(2);
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
        ::dup2(::fileno(null), 2);
        std::fclose(null);
    }
    const Figures headless = RunHeadless(base / "headless");
    std::fflush(stderr);
    ::dup2(saved_err, 2);
    ::close(saved_err);
    const Figures window = RunWindow(base / "window");
    fs::remove_all(base);

    std::printf(
        "main-loop latency: a message posted every 1 ms by a probe thread -> its handler\n");
    std::printf(
        "load: %d values/s through pool 1 and the drain, %d log records/s, %d alarm "
        "lists/s, %d s each\n",
        kTags * (1000 / kBatchEveryMs), kLogPerSecond, kEventListsPerSecond, kRunMs / 1000);
    Print("headless (poll loop):", headless);
    Print("window open (offscreen Qt):", window);
    if (headless.p99_ms > 0)
        std::printf("ratio p99 window/headless: %.2f (aim: window p99 under 50 ms)\n",
                    window.p99_ms / headless.p99_ms);
    return 0;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Run(argc, argv);
}
