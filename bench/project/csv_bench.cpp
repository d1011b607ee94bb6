// CSV point tables of 100,000 tags in one group: export (format + file write) and import (file read
// + parse + tags created or updated), each beside the peer that moves the same bytes to or from
// the file with no formatting or parsing. The in-memory format and parse are printed too. Each
// figure is the median of five runs, wall clock and processor time of this process.
//
//   csv_point_table_bench [tags]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "kestrel/project/csv_point_table.h"
#include "kestrel/tagdb/edit_model.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

class Keep : public kestrel::ICsvImportQuestions {
  public:
    bool AskDeleteAllTags(const std::string&) override { return false; }
};

// Wall and processor time of one run; on a shared machine the processor time is the steadier
// figure of the two.
struct Times {
    double wall_ms = 0;
    double cpu_ms = 0;
};

double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Medians of kRounds runs of `step`; `setup` runs before each, untimed.
Times Median(const std::function<void()>& setup, const std::function<void()>& step) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < kRounds; ++r) {
        setup();
        const auto t0 = Clock::now();
        const double c0 = CpuMs();
        step();
        cpu.push_back(CpuMs() - c0);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void Fill(kestrel::CRSGroup& group, int tags) {
    for (int t = 0; t < tags; ++t) {
        kestrel::IBaseTag* tag = group.AddTag(group.NewTag());
        tag->name = "Tag" + std::to_string(t + 1);
        tag->description = "进口温度 " + std::to_string(t);
        tag->item_id = "Plant.Area" + std::to_string(t / 1000) + ".Signal" + std::to_string(t);
        tag->point_kind = t % 3 == 0 ? 2 : 1;
        tag->requested_type = 5;
        tag->access_rights = 3;
        tag->modbus = {3, static_cast<uint16_t>(t * 2 % 65536), 13, 0, 1, 0};
    }
    group.RebuildNameIndex();
}

void Row(const char* what, Times ours, Times peer) {
    std::printf(
        "%-34s %7.1f ms (cpu %7.1f)   peer %6.1f ms (cpu %6.1f)   ratio %5.1f (cpu %5.1f)\n", what,
        ours.wall_ms, ours.cpu_ms, peer.wall_ms, peer.cpu_ms, ours.wall_ms / peer.wall_ms,
        ours.cpu_ms / peer.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int tags = argc > 1 ? std::atoi(argv[1]) : 100000;
    char tmpl[] = "/tmp/kestrel_csv_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string ours_path = dir + "/ours.csv", peer_path = dir + "/peer.csv";

    kestrel::CRSGroup source;
    Fill(source, tags);
    const std::string bytes = kestrel::ExportCsvPointTable(source);
    std::printf("%d tags, %.1f MB of CSV\n", tags, bytes.size() / 1048576.0);

    const auto none = [] {};
    const Times export_file = Median(none, [&] { kestrel::ExportCsvFile(ours_path, source); });
    const Times write_file = Median(none, [&] { kestrel::WriteFileAtomic(peer_path, bytes); });
    std::string sink;
    const Times format = Median(none, [&] { sink = kestrel::ExportCsvPointTable(source); });
    const Times copy = Median(none, [&] { sink = std::string(bytes); });

    Keep keep;
    std::string read_back;
    const Times read_file = Median(none, [&] { kestrel::ReadWholeFile(peer_path, read_back); });
    kestrel::CRSGroup target;
    const auto empty_target = [&] {
        target.tags.clear();
        target.RebuildNameIndex();
    };
    int created = 0, updated = 0;
    const Times import_new = Median(
        empty_target, [&] { created = kestrel::ImportCsvFile(ours_path, target, keep).created; });
    const Times import_same =
        Median(none, [&] { updated = kestrel::ImportCsvFile(ours_path, target, keep).updated; });
    const Times parse_new =
        Median(empty_target, [&] { kestrel::ImportCsvPointTable(bytes, target, keep); });

    Row("export to file (format + write)", export_file, write_file);
    Row("import from file, tags created", import_new, read_file);
    Row("import from file, tags updated", import_same, read_file);
    Row("format in memory (peer: copy)", format, copy);
    Row("parse in memory, tags created", parse_new, copy);
    std::printf("created %d, updated %d (expected %d each)\n", created, updated, tags);
    std::filesystem::remove_all(dir);
    return created == tags && updated == tags ? 0 : 1;
}
