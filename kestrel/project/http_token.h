#pragma once
// Making HTTP bearer tokens: a fresh random token whose hash joins the HTTP channel's settings.
// The token is handed to the caller once and kept nowhere.
#include <string>

#include "kestrel/project/http_channel_settings.h"

namespace kestrel {

// 32 random bytes from OpenSSL's generator as base64url without padding (43 characters), and
// its entry for the channel's list. False when the random source or the hashing fails.
bool MakeHttpToken(const std::string& name, HttpTokenScope scope, std::string& token,
                   HttpTokenEntry& entry);

// Why a token could not be added to the project list. `what` is one line for the user.
struct HttpTokenFailure {
    std::string what;
};

// Adds a new token to the first HTTP channel of the project list in `project_dir` (read and
// written through the project's own encoders, replaced atomically). 0 with `token` set, or -1
// with `failure` saying why: no usable list, no HTTP channel, an empty or taken name, or the
// file could not be written.
int AddHttpToken(const std::string& project_dir, const std::string& name, HttpTokenScope scope,
                 std::string& token, HttpTokenFailure& failure);

}  // namespace kestrel
