// secret_tool: protects or reads one secret from stdin with the machine key of the environment,
// the way the gateway does. Scripts that check an installation run it as the service's user.
//   secret_tool protect     stdin: plain text   stdout: stored form
//   secret_tool unprotect   stdin: stored form  stdout: plain text
// Exit 0, or 1 with the result code on stderr.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "common/platform/secret_store.h"

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "protect") != 0 && std::strcmp(argv[1], "unprotect"))) {
        std::fputs("usage: secret_tool protect|unprotect < text\n", stderr);
        return 2;
    }
    const std::string in((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
    std::string out;
    const int r = std::strcmp(argv[1], "protect") == 0
                      ? kestrel::platform::ProtectSecret(in, out)
                      : kestrel::platform::UnprotectSecret(in, out);
    if (r != kestrel::platform::kSecretOk) {
        std::fprintf(stderr, "secret_tool: %s failed: %d\n", argv[1], r);
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}
