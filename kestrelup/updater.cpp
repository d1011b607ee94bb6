#include "kestrelup/updater.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/atomic_file.h"
#include "common/format.h"
#include "common/platform/msg_socket.h"
#include "common/platform/process.h"
#include "common/time_parts.h"
#include "common/update_names.h"
#include "common/update_version.h"

namespace kestrel::updater {

CUpdater::CUpdater(UpdaterPaths paths, Hooks hooks)
    : paths_(std::move(paths)), hooks_(std::move(hooks)), lock_(paths_.gateway.instance_key) {
    if (!hooks_.sleep)
        hooks_.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (!hooks_.ask_start) hooks_.ask_start = [] { return true; };
}

CUpdater::~CUpdater() {
    ReleaseLock();
}

void CUpdater::ReleaseLock() {
    if (held_) lock_.Unlock();
    held_ = false;
}

bool CUpdater::GatewayGone() {
    if (!held_ && (lock_.IsOpen() || lock_.Open() == 0)) held_ = lock_.TryLock();
    return held_;
}

void CUpdater::Say(const std::string& line) {
    lines_.push_back(line);
    std::fprintf(stderr, "kestrelup: %s\n", line.c_str());
    // Started detached, the updater has no terminal: the file beside it keeps the story.
    if (FILE* f = std::fopen(paths_.log_file.c_str(), "a")) {
        std::fprintf(f, "%s %s\n", TimeStampText(LocalPartsNow()).c_str(), line.c_str());
        std::fclose(f);
    }
}

void CUpdater::Begin() {
    title_ = "Kestrel程序自动升级...";
    if (!GatewayGone()) {
        platform::PostProgramMessage(paths_.gateway.window_property, kMsgWaitForExit,
                                     kWaitingUpdater, 0);
    }
}

void CUpdater::OnTick() {
    if (state_ != State::kWaiting) return;
    if (!GatewayGone()) {
        if (lines_.size() > kMaxWaitLines) lines_.clear();
        const TimeParts t = LocalPartsNow();
        Say(FormatText("%02d:%02d %03d 等待主程序退出...", t.minute, t.second, t.millisecond));
        if (++wait_ticks_ < kMaxWaitTicks) return;
    }
    Install();
}

void CUpdater::Install() {
    // A gateway still there is asked to exit and given 5 s more.
    if (!GatewayGone()) {
        platform::PostProgramMessage(paths_.gateway.window_property, kMsgCommand, kCmdExit, 0);
        for (int i = 0; i < kExitChecks && !GatewayGone(); ++i) hooks_.sleep(kExitCheckMs);
        if (!held_) {
            // Replacing the program under a running gateway would leave it in charge of the
            // old one; the next start hands over again.
            Fail("主程序仍在运行, 未安装新版本.", false);
            return;
        }
    }
    std::string bytes;
    if (ReadWholeFile(paths_.new_program, bytes) != 0) {
        Fail("找不到新的主程序文件: " + paths_.new_program, true);
        return;
    }
    std::string previous;
    const bool had_previous = ReadWholeFile(paths_.program, previous) == 0;
    // A program from before release numbers were written into the file counts as 0.
    const int installed = had_previous ? std::max(EmbeddedUpdateVersion(previous), 0) : 0;
    // The bytes checked are the bytes written: nothing can change between check and install.
    int version = -1;
    switch (CheckUpdateProgram(bytes, paths_.signature, paths_.public_key, installed, &version)) {
        case UpdateCheck::kAccepted:
            break;
        case UpdateCheck::kBadSignature:
            Fail("新的主程序未通过签名校验, 未安装.", true);
            return;
        case UpdateCheck::kNoVersion:
            Fail("新的主程序没有版本号, 未安装.", true);
            return;
        case UpdateCheck::kNotNewer:
            // An older signed release would bring back what a newer one fixed.
            Fail(FormatText("新的主程序版本 %d 不高于已安装的版本 %d, 未安装.", version, installed),
                 true);
            return;
    }
    if (had_previous && WriteFileAtomic(paths_.backup, previous, 0755) != 0) {
        Fail("无法保存原主程序: " + paths_.backup, true);
        return;
    }
    if (WriteFileAtomic(paths_.program, bytes, 0755) != 0) {
        Fail("无法替换主程序: " + paths_.program, true);
        return;
    }
    Say("程序升级成功!");
    state_ = State::kEnded;
    if (!hooks_.ask_start()) return;
    ReleaseLock();
    if (StartGateway()) return;
    if (!had_previous) {
        Say("新的主程序未能启动.");
        return;
    }
    Say("新的主程序未能启动, 恢复原主程序.");
    if (GatewayGone() && WriteFileAtomic(paths_.program, previous, 0755) == 0) {
        ReleaseLock();
        StartGateway();
    }
}

void CUpdater::Fail(const std::string& why, bool restart) {
    Say(why);
    state_ = State::kFailed;
    ReleaseLock();
    if (!restart) return;
    // The gateway ended to make way for the update: it runs again as it ran (same home, same
    // mode), or the site would be left without it.
    if (StartGateway()) {
        Say("原主程序已重新启动.");
    } else {
        Say("原主程序未能重新启动: " + paths_.program);
    }
}

bool CUpdater::StartGateway() {
    std::vector<std::string> args = {kOptHome, paths_.home};
    if (paths_.headless) args.push_back(kOptHeadless);
    pid_t pid = 0;
    if (platform::SpawnDetached(paths_.program, args, &pid) != 0) return false;
    for (int i = 0; i < kStartChecks; ++i) {
        if (platform::IsProgramListening(paths_.gateway.window_property)) return true;
        if (!platform::IsProcessAlive(pid)) return false;
        hooks_.sleep(kStartCheckMs);
    }
    return platform::IsProcessAlive(pid);
}

}  // namespace kestrel::updater
