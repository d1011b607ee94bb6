#pragma once
// Plain passwords in fuzz input get protected; keep the key file out of the user's home.
#include <cstdlib>
#include <string>

inline void UseFuzzSecretKey() {
    static const bool done = [] {
        char dir[] = "/tmp/kestrel_fuzz_XXXXXX";
        if (::mkdtemp(dir)) ::setenv("KESTREL_SECRET_KEY", (std::string(dir) + "/secret.key").c_str(), 1);
        return true;
    }();
    (void)done;
}
