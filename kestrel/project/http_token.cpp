/*
 * Makes a bearer token from 32 random bytes, keeps only its salted hash, and adds that hash to the
 * first HTTP channel of the project list. AddHttpToken reads the list, checks the name, makes the
 * token, encodes the list with dbver raised by one, replaces the file atomically and removes the
 * file of the older name. The plain token reaches the caller only after the write succeeded.
 */
#include "kestrel/project/http_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "kestrel/project/channel_settings.h"
#include "kestrel/project/device_path.h"
#include "kestrel/project/file_result.h"
#include "kestrel/project/project_list.h"
#include "kestrel/project/secret_hash.h"

namespace kestrel {

namespace {

constexpr size_t kTokenBytes = 32;

// Packs the bytes six bits at a time without padding: 32 bytes are 256 bits, giving 42 full digits
// with 4 bits left over, which the last step fills with zero bits into a 43rd digit.
std::string Base64Url(const unsigned char* data, size_t size) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(kDigits[(bits >> held) & 63]);
        }
    }
    if (held > 0) out.push_back(kDigits[(bits << (6 - held)) & 63]);
    return out;
}

}  // namespace

bool MakeHttpToken(const std::string& name, HttpTokenScope scope, std::string& token,
                   HttpTokenEntry& entry) {
    unsigned char raw[kTokenBytes];
    if (RAND_bytes(raw, sizeof raw) != 1) return false;
    std::string made = Base64Url(raw, sizeof raw);
    // The raw bytes are wiped as soon as their text form exists.
    OPENSSL_cleanse(raw, sizeof raw);
    std::string hash = HashSecret(made);
    if (hash.empty()) return false;
    entry = HttpTokenEntry{name, scope, std::move(hash)};
    token = std::move(made);
    return true;
}

int AddHttpToken(const std::string& project_dir, const std::string& name, HttpTokenScope scope,
                 std::string& token, HttpTokenFailure& failure) {
    const std::string path = JoinPath(project_dir, kProjectListFile);
    if (name.empty()) {
        failure.what = "the token name is empty";
        return kFileUnreadable;
    }
    ProjectListData list;
    ProjectFileProblem problem;
    if (ReadProjectList(project_dir, list, &problem) != 0) {
        failure.what = "cannot use the project list " +
                       (problem.file.empty() ? path : problem.file) + ": " + problem.what;
        return kFileUnreadable;
    }
    std::vector<ChannelSettings> channels = LoadChannelList(list.tx);
    ChannelSettings* http = FindChannelByKind(channels, kChannelHttp);
    if (http == nullptr) {
        failure.what = "the project list " + path + " has no HTTP channel";
        return kFileUnreadable;
    }
    // Names must be unique within the channel; the comparison is exact, so case matters.
    for (const HttpTokenEntry& entry : http->http.tokens) {
        if (entry.name == name) {
            failure.what = "the HTTP channel already has a token named \"" + name + "\"";
            return kFileUnreadable;
        }
    }
    HttpTokenEntry entry;
    std::string made;
    if (!MakeHttpToken(name, scope, made, entry)) {
        failure.what = "the random source failed; no token was made";
        return kFileUnreadable;
    }
    http->http.tokens.push_back(std::move(entry));
    std::string bytes;
    if (!EncodeProjectList(list.dbver + 1, list.devices, channels, bytes)) {
        failure.what = "the project list holds a text that cannot be saved";
        return kFileUnreadable;
    }
    if (WriteFileAtomic(path, bytes) != 0) {
        failure.what = "cannot write the project list " + path;
        return kFileUnreadable;
    }
    // As after every save of the list: the older name must not be read instead of it.
    ::unlink(JoinPath(project_dir, kOldProjectListFile).c_str());
    // Only now, with the file replaced, is the token given out; every failure above leaves `token`
    // as it was.
    token = std::move(made);
    return 0;
}

}  // namespace kestrel
