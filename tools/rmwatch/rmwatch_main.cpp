// rmwatch: a command-line client of the gateway's remote monitor server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/rmwatch/rm_watch.h"

namespace {

void Usage() {
    std::fprintf(
        stderr,
        "usage: rmwatch [-h host] [-p port] [-k key] [-t int|double|text|int64] [-n secs]\n"
        "               config | watch [pattern...] | write name value\n"
        "  config   print the devices, groups and tags of the running configuration\n"
        "  watch    register the tags matching the patterns (shell wildcards, any case;\n"
        "           default *), print their values, then every change and event\n"
        "           for -n seconds (default: until interrupted)\n"
        "  write    write value to the tag db.device.group.tag and print the answer;\n"
        "           with -n, watch the tag that long afterwards\n");
}

// Maps the -t names to the kind codes that Register and Write receive; an unknown name gives -1,
// and main rejects it.
int32_t KindOf(const char* text) {
    if (std::strcmp(text, "int") == 0) return 1;
    if (std::strcmp(text, "double") == 0) return 2;
    if (std::strcmp(text, "text") == 0) return 3;
    if (std::strcmp(text, "int64") == 0) return 6;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string key;
    int port = 9210;
    int32_t kind = 0;
    int seconds = -1;
    std::vector<std::string> args;
    // An option given as the last argument has no value and falls through to the '-' branch; for
    // example, "rmwatch config -n" prints the usage.
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "-h") == 0 && has_value) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "-p") == 0 && has_value) {
            // atoi yields 0 for text that is not a number.
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "-k") == 0 && has_value) {
            key = argv[++i];
        } else if (std::strcmp(argv[i], "-t") == 0 && has_value) {
            kind = KindOf(argv[++i]);
        } else if (std::strcmp(argv[i], "-n") == 0 && has_value) {
            seconds = std::atoi(argv[++i]);
        } else if (argv[i][0] == '-') {
            Usage();
            return kestrel::kWatchUsage;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    // Also catches a bad -t given anywhere on the command line.
    if (args.empty() || kind < 0) {
        Usage();
        return kestrel::kWatchUsage;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    // config takes no arguments and write exactly two; watch takes any number.
    if ((command == "write" && args.size() != 2) || (command == "config" && !args.empty()) ||
        (command != "write" && command != "config" && command != "watch")) {
        Usage();
        return kestrel::kWatchUsage;
    }

    kestrel::CRMWatch watch(stdout);
    int rc = watch.Open(host, port, key);
    if (rc == kestrel::kWatchOk) rc = watch.LoadCatalogue();
    if (rc != kestrel::kWatchOk) return rc;
    if (command == "config") {
        watch.PrintCatalogue();
        return kestrel::kWatchOk;
    }
    if (command == "watch") {
        // With no patterns, watch registers every tag.
        if (args.empty()) args.emplace_back("*");
        watch.Register(args, kind);
        // No -n, or a negative one, becomes 0: watch until the gateway closes the connection.
        return watch.Watch(seconds < 0 ? 0 : seconds);
    }
    // Registering first gives Write an entry to find and names the values printed by the later
    // Watch.
    watch.Register({args[0]}, kind);
    rc = watch.Write(args[0], args[1], kind);
    // Only a positive -n watches after a write.
    if (seconds > 0) {
        const int watched = watch.Watch(seconds);
        // A failed write's exit code wins over the watch's.
        if (rc == kestrel::kWatchOk) rc = watched;
    }
    return rc;
}
