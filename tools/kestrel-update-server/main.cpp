// kestrel-update-server: hands out a directory of signed builds to the gateways' update clients.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "kestrel/project/app_settings.h"
#include "tools/kestrel-update-server/update_server.h"

namespace {

// Set by the SIGINT and SIGTERM handlers and handed to Run as its stop flag.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: kestrel-update-server --files DIR --users FILE --version N\n"
                 "           [--web URL] [--bind ADDR] [--port N] [--probe-port N]\n"
                 "           [--key TEXT16] [--iv HEX32] [--disguise A,B,C,D,E,F,G,H]\n"
                 "       kestrel-update-server --hash-password USER   (password on stdin)\n");
}

// Accepts only text that is entirely one number: trailing characters, an empty string or an
// out-of-range value fail, so "80x" gives false.
template <typename T>
bool Number(const char* text, T& out) {
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrel;
    using Defaults = UpdateSettings;
    updsrv::ServerConfig config;
    config.port = Defaults::kDefaultPort;
    config.probe_port = Defaults::kDefaultProbePort;
    std::string users_file, key = Defaults::kDefaultKey, iv = Defaults::kDefaultIv,
                            disguise = Defaults::kDefaultDisguise;
    bool have_version = false;
    // Every option takes a value, so an option given last without one is a usage error with exit
    // code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            Usage();
            return 2;
        }
        ++i;
        bool ok = true;
        // Prints a user line for the given name and the password read from one line of stdin, then
        // exits before any later option is looked at.
        if (opt == "--hash-password") {
            std::string password;
            std::getline(std::cin, password);
            const std::string line = updsrv::MakeUserLine(value, password);
            if (line.empty()) return 1;
            std::printf("%s\n", line.c_str());
            return 0;
        } else if (opt == "--files") {
            config.files_dir = value;
        } else if (opt == "--users") {
            users_file = value;
        } else if (opt == "--version") {
            ok = Number(value, config.version);
            // Only a well-formed --version counts as given; it is the one number without a
            // default.
            have_version = ok;
        } else if (opt == "--web") {
            config.web_address = value;
        } else if (opt == "--bind") {
            config.bind = value;
        } else if (opt == "--port") {
            ok = Number(value, config.port);
        } else if (opt == "--probe-port") {
            ok = Number(value, config.probe_port);
        } else if (opt == "--key") {
            key = value;
        } else if (opt == "--iv") {
            iv = value;
        } else if (opt == "--disguise") {
            disguise = value;
        } else {
            ok = false;
        }
        if (!ok) {
            Usage();
            return 2;
        }
    }
    if (config.files_dir.empty() || users_file.empty() || !have_version) {
        Usage();
        return 2;
    }
    // Turns the key, iv and disguise texts, defaults or given, into the keys in config; malformed
    // text exits with code 2.
    if (MakeATKeys(key, iv, disguise, config.keys) != kATKeysOk) {
        std::fprintf(stderr,
                     "the key must be 16 bytes, the iv 32 hex digits and the disguise "
                     "eight numbers 0..255\n");
        return 2;
    }
    updsrv::CUserList users;
    if (const int r = users.Load(users_file); r != 0) {
        if (r == -1)
            std::fprintf(stderr, "cannot read %s\n", users_file.c_str());
        else
            std::fprintf(stderr, "%s: line %d is not a user line\n", users_file.c_str(), -r - 1);
        return 1;
    }
    updsrv::CUpdateServer server(config, std::move(users));
    server.SetLog([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    // A failure to open exits 1 with the system error text.
    if (server.Open() != 0) {
        std::perror("kestrel-update-server: cannot listen");
        return 1;
    }
    std::printf("listening on %s tcp %u udp %u, version %d\n", config.bind.c_str(), server.Port(),
                server.ProbePort(), config.version);
    // Flushed so a reader of a piped stdout sees the banner before the server starts running.
    std::fflush(stdout);
    // The handlers are installed only after the server is open; SIGPIPE is ignored so a write to a
    // closed connection returns an error instead of ending the process.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    server.Run(g_stop);
    return 0;
}
