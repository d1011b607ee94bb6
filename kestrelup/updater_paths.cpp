/*
 * Turns the updater's own path and arguments into every file it reads or writes. Options are
 * parsed first, then the home is defaulted and resolved, the program path is made absolute and
 * checked by its file name, and the other paths are built from the home's update folder and the
 * program's own folder.
 */
#include "kestrelup/updater_paths.h"

#include <filesystem>

#include "common/signature.h"
#include "common/update_names.h"

namespace kestrel::updater {

namespace fs = std::filesystem;

bool DeriveUpdaterPaths(const std::string& own_path, const std::vector<std::string>& args,
                        UpdaterPaths& out, std::string& error) {
    std::string home, program;
    for (size_t i = 0; i < args.size(); ++i) {
        // An option that needs a value but comes last fails the first two tests and falls to the
        // error branch, so a bare "--home" is rejected rather than skipped.
        const bool has_value = i + 1 < args.size();
        if (args[i] == kOptHome && has_value) {
            home = args[++i];
        } else if (args[i] == kOptProgram && has_value) {
            program = args[++i];
        } else if (args[i] == kOptHeadless) {
            out.headless = true;
        } else {
            error = "unknown option " + args[i];
            return false;
        }
    }
    // Run from <home>/update: the home is the parent of the updater's own folder.
    if (home.empty()) home = fs::path(own_path).parent_path().parent_path().string();
    home = platform::ResolveHome(home);
    if (program.empty()) program = (fs::path(home) / kGatewayFile).string();
    // Made absolute and normalised so that a path such as "a/../kestrel" is judged by its real
    // last component below.
    const fs::path prog = fs::absolute(program).lexically_normal();
    // Only the gateway's program file is ever replaced.
    if (prog.filename() != kGatewayFile) {
        error = "the program file must be named " + std::string(kGatewayFile);
        return false;
    }
    const fs::path update = fs::path(home) / kUpdateFolder;
    out.home = home;
    out.program = prog.string();
    out.new_program = (update / kGatewayFile).string();
    out.signature = out.new_program + kSignatureSuffix;
    // The key and the backup follow the program's folder, while the new program, its signature and
    // the log always come from the home's update folder.
    out.public_key = (prog.parent_path() / kUpdatePublicKeyFile).string();
    out.backup = (prog.parent_path() / kGatewayBackupFile).string();
    out.log_file = (update / (std::string(kUpdaterFile) + ".log")).string();
    out.gateway = platform::DeriveProgramPaths(home, kGatewayFile);
    return true;
}

}  // namespace kestrel::updater
