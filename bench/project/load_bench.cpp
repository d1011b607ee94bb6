// Loading the run model of a 100,000-tag project: list, _inf.xml and db.oix of every device,
// then BuildIndex. The project is generated with our writer in a temporary directory; the
// load runs in a fresh process (this binary started again with --load) so its peak RSS is the
// load's own.
//
//   project_load_bench [devices groups tags]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kestrel/project/channel_settings.h"
#include "kestrel/project/device_info.h"
#include "kestrel/project/edit_project.h"
#include "kestrel/project/point_table.h"
#include "kestrel/project/project_list.h"
#include "kestrel/tagdb/edit_model.h"
#include "kestrel/tagdb/run_model.h"

// Builds a project on disk, then measures loading it in a separate process. main creates a
// temporary home, calls Generate to write the project list and each device's files through the
// editing model, and sums the bytes on disk. It then spawns this same binary with --load and the
// project path, waits for it, and returns its exit status. In the child, Load repeats the full
// load and index build five times, printing medians, best times and peak memory. The temporary
// home, with everything written under it, is removed once the child has finished.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// On Linux ru_maxrss is in kilobytes and is the peak over the whole life of the process, so it
// never goes down.
long PeakRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Returns 0 on success and -1 if any device's info or point table fails to save; otherwise it
// returns the result of saving the project list.
int Generate(const std::string& project, int devices, int groups, int tags) {
    kestrel::CEditProject edit(project);
    kestrel::CRSManager& m = edit.model;
    for (const auto& [kind, name] :
         {std::pair{kestrel::kChannelModbus, "md"}, std::pair{kestrel::kChannelHttp, "http"}}) {
        edit.channels.push_back(kestrel::DefaultChannelSettings(kind));
        edit.channels.back().name = name;
    }
    for (int d = 0; d < devices; ++d) {
        auto dev = std::make_unique<kestrel::CRSDevice>();
        dev->name = "dev" + std::to_string(d + 1);
        // The suffix is 100000000000 + d, so device 0 gets …-100000000000 and the last block keeps
        // twelve digits for any realistic device count.
        dev->guid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + d);
        dev->path = dev->name;
        dev->directory = project + "/" + dev->path;
        dev->da_progid = "Kestrel.Sim.1";
        std::filesystem::create_directories(dev->directory);
        for (int g = 0; g < groups; ++g) {
            kestrel::IBaseGroup* group = dev->AddGroup(dev->NewGroup());
            group->name = "Group" + std::to_string(g + 1);
            for (int t = 0; t < tags; ++t) {
                kestrel::IBaseTag* tag = group->AddTag(group->NewTag());
                tag->name = "Tag" + std::to_string(t + 1);
                tag->description = "点位描述";
                tag->item_id = "Plant.Area" + std::to_string(g) + ".Signal" + std::to_string(t);
                tag->requested_type = 5;
                // The address is cast to uint16_t and wraps past 65535. With the default 10 groups
                // of 1000 tags, the largest is (9*1000+999)*2 = 19998, which fits.
                tag->modbus = {3,
                               static_cast<uint16_t>((g * tags + t) * 2),
                               13,
                               0,
                               static_cast<uint16_t>(d + 1),
                               0};
            }
        }
        dev->dirty = true;
        // Both files are saved while dev still owns the device, because the move into the model
        // below leaves dev empty.
        if (kestrel::SaveDeviceInfo(*dev) != 0 || kestrel::SavePointTable(*dev) != 0) return -1;
        m.AddDevice(std::move(dev));
    }
    m.MarkModified();
    return kestrel::SaveProjectList(edit, true);
}

// Each round uses a fresh CDb, so no round reuses the tables of the one before. The first failed
// load ends the run with 1. The tag count is taken from the last round.
int Load(const std::string& project, int rounds) {
    // Read before any load, so the process start figure leaves out the loads.
    const long base_kb = PeakRssKb();
    std::vector<double> load_ms, index_ms;
    size_t count = 0;
    for (int r = 0; r < rounds; ++r) {
        kestrel::CDb db(project);
        std::vector<kestrel::ChannelSettings> channels;
        const auto t0 = Clock::now();
        if (kestrel::LoadRunModelFull(db, channels) != 0) return 1;
        const auto t1 = Clock::now();
        db.BuildIndex();
        const auto t2 = Clock::now();
        count = db.TagCount();
        load_ms.push_back(Ms(t1 - t0));
        index_ms.push_back(Ms(t2 - t1));
    }
    std::sort(load_ms.begin(), load_ms.end());
    std::sort(index_ms.begin(), index_ms.end());
    // With five rounds, mid is 2: the third of the sorted times.
    const size_t mid = load_ms.size() / 2;
    std::printf("tags loaded          %zu\n", count);
    std::printf("load (list+tables)   median %.1f ms  best %.1f ms  (%d rounds)\n", load_ms[mid],
                load_ms[0], rounds);
    std::printf("BuildIndex           median %.1f ms  best %.1f ms\n", index_ms[mid], index_ms[0]);
    std::printf("load+index           median %.1f ms\n", load_ms[mid] + index_ms[mid]);
    std::printf("peak RSS             %.1f MB (process start %.1f MB)\n", PeakRssKb() / 1024.0,
                base_kb / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is chosen only for exactly "--load <project>".
    if (argc == 3 && std::string(argv[1]) == "--load") return Load(argv[2], 5);
    // The sizes are read only when all three are given. Otherwise the defaults give 10 x 10 x 1000
    // = 100,000 tags, and atoi turns a non-numeric argument into 0.
    const int devices = argc > 3 ? std::atoi(argv[1]) : 10;
    const int groups = argc > 3 ? std::atoi(argv[2]) : 10;
    const int tags = argc > 3 ? std::atoi(argv[3]) : 1000;

    char tmpl[] = "/tmp/kestrel_load_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string home = tmpl;
    const std::string project = home + "/xoproject";
    std::filesystem::create_directories(project);
    ::setenv("KESTREL_SECRET_KEY", (home + "/secret.key").c_str(), 1);

    const auto t0 = Clock::now();
    if (Generate(project, devices, groups, tags) != 0) {
        std::fprintf(stderr, "generation failed\n");
        return 1;
    }
    uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(project)) {
        if (e.is_regular_file()) bytes += e.file_size();
    }
    std::printf("generated %d x %d x %d tags, %.1f MB on disk, in %.0f ms\n", devices, groups, tags,
                bytes / 1048576.0, Ms(Clock::now() - t0));
    // Flushed before the spawn, so the parent's buffered line is printed before the child's output
    // and is not written again later.
    std::fflush(stdout);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char load_arg[] = "--load";
    std::vector<char*> args = {self.data(), load_arg, const_cast<char*>(project.c_str()), nullptr};
    pid_t pid = 0;
    // Starting at 1 covers a failed spawn: WIFEXITED(1) is false, so main returns 1.
    int status = 1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), environ) == 0)
        waitpid(pid, &status, 0);
    std::filesystem::remove_all(home);
    // The child's exit code becomes this process's exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
