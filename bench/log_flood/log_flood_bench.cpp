// The bytes one peer adds to the log by writing 15,000 times a second for a minute: every
// accepted write makes the link log four lines, every refused write (a stopped link) one line.
// Time is a clock stepped by hand, so the minute takes as long as the logging itself; the main
// thread's part is played as in a headless run (drain every 50 ms, print every row) and the
// bytes of the printed rows are counted beside what the same records take without the limit.
// Usage: log_flood_bench [writes per second] [seconds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrel/core/log.h"
#include "kestrel/core/output_model.h"
#include "kestrel/core/sys_clock.h"

namespace kestrel {
namespace {

constexpr uint32_t kDrainMs = 50;

struct Flood {
    const char* what;
    const char* source;
    std::vector<const char*> lines;  // logged per write
    bool link;                       // LinkLog (category run) rather than Log (system)
};

int Main(int argc, char** argv) {
    const uint64_t per_second = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 15000;
    const uint64_t seconds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
    const Flood floods[] = {
        {"accepted writes",
         "Kestrel.Sim.1",
         {"Write Item:...", "Write Item: Async...", "Async Write Commit!",
          "Write Item:写操作完成!"},
         true},
        {"refused writes", "RMClient", {"IoWrite failed. opc work stopped."}, false},
    };
    CManualClock clock;
    clock.tick = 1000;
    CSysClock::SetSource(&clock);
    CLogQueue link_queue;  // the link's status window: every record, bounded by its own rule
    std::printf("one peer, %llu writes/s for %llu s\n", static_cast<unsigned long long>(per_second),
                static_cast<unsigned long long>(seconds));
    for (const Flood& flood : floods) {
        COutputPaneModel pane;
        GeneralLogQueue().TakeAll();
        uint64_t printed = 0, rows = 0, unlimited = 0;
        const auto drain = [&] {
            for (const PaneRow& row : pane.Drain(GeneralLogQueue(), 0)) {
                printed += PaneRowText(row).size();
                ++rows;
            }
        };
        // What one write's records print as, without a limit.
        for (const char* line : flood.lines) {
            PaneRow row;
            LogRecord r;
            r.category = flood.link ? kLogRun : kLogSystem;
            r.source = flood.source;
            r.content = line;
            pane.Append(r, 0, &row);
            unlimited += PaneRowText(row).size();
        }
        pane = COutputPaneModel();
        unlimited *= per_second * seconds;

        const uint64_t writes = per_second * seconds;
        const uint64_t per_drain = per_second * kDrainMs / 1000;
        for (uint64_t i = 0; i < writes; ++i) {
            for (const char* line : flood.lines) {
                if (flood.link)
                    LinkLog(&link_queue, flood.source, line);
                else
                    Log(kLogInfo, flood.source, line);
            }
            if ((i + 1) % per_drain == 0) {
                clock.Advance(kDrainMs);
                drain();
                link_queue.TakeAll();
            }
        }
        clock.Advance(2000);  // quiet: the last count is reported with the next record
        Log(kLogInfo, "系统", "flood over");
        drain();
        std::printf(
            "%-16s %10llu rows %12llu bytes (without the limit: %llu bytes, %.0fx)\n", flood.what,
            static_cast<unsigned long long>(rows), static_cast<unsigned long long>(printed),
            static_cast<unsigned long long>(unlimited),
            printed > 0 ? static_cast<double>(unlimited) / static_cast<double>(printed) : 0.0);
    }
    CSysClock::SetSource(nullptr);
    return 0;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    return kestrel::Main(argc, argv);
}
