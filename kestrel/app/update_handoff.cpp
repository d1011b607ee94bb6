#include "kestrel/app/update_handoff.h"

#include <filesystem>

#include "common/atomic_file.h"
#include "common/format.h"
#include "common/platform/process.h"
#include "common/signature.h"
#include "common/update_names.h"
#include "common/update_version.h"
#include "kestrel/core/log.h"

namespace kestrel {

namespace fs = std::filesystem;

int RunUpdateHandOff(const std::string& home, const std::string& program, bool headless,
                     const std::function<void()>& before_start) {
    const fs::path dir = fs::path(home) / kUpdateFolder;
    const fs::path updater = dir / kUpdaterFile;
    const fs::path backup = dir / kUpdaterBackupFile;
    std::error_code ec;
    if (!fs::exists(updater, ec)) return -1;
    const fs::path sig = dir / (std::string(kUpdaterFile) + kSignatureSuffix);
    const fs::path backup_sig = dir / (std::string(kUpdaterBackupFile) + kSignatureSuffix);
    fs::copy_file(updater, backup, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        fs::remove(updater, ec);
        // The backup's signature is always the one that came with this updater, or none.
        std::error_code sig_ec;
        if (fs::exists(sig, sig_ec)) {
            fs::copy_file(sig, backup_sig, fs::copy_options::overwrite_existing, sig_ec);
            fs::remove(sig, sig_ec);
        } else {
            fs::remove(backup_sig, sig_ec);
        }
    }
    // The bytes checked are the bytes that run: read once, started from a sealed copy, so a
    // file changed after the check is not what runs.
    std::string image;
    if (ReadWholeFile(backup.string(), image) != 0) return -2;
    // Downloaded code runs only with the maker's signature, checked against the key installed
    // with the program, never one that could have come with the download; and only when newer
    // than this gateway, so an older signed release cannot be brought back.
    int version = -1;
    switch (CheckUpdateProgram(image, backup_sig.string(),
                               (fs::path(program).parent_path() / kUpdatePublicKeyFile).string(),
                               OwnUpdateVersion(), &version)) {
        case UpdateCheck::kAccepted:
            break;
        case UpdateCheck::kBadSignature:
            Log(kLogWarning, "系统",
                "The waiting updater is not signed by the maker; it was not started.");
            return -3;
        case UpdateCheck::kNoVersion:
            Log(kLogWarning, "系统",
                "The waiting updater carries no release number; it was not started.");
            return -3;
        case UpdateCheck::kNotNewer:
            Log(kLogWarning, "系统",
                FormatText("The waiting updater (release %d) is not newer than this gateway "
                           "(release %d); it was not started.",
                           version, OwnUpdateVersion()));
            return -3;
    }
    if (before_start) before_start();
    std::vector<std::string> args = {kOptHome, home, kOptProgram, program};
    if (headless) args.push_back(kOptHeadless);
    if (platform::SpawnDetachedImage(backup.string(), image, args) != 0) return -4;
    return 0;
}

}  // namespace kestrel
