#include "kestrel/app/update_handoff.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "common/platform/process.h"
#include "kestrel/core/log.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

bool ReadBytes(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

int VerifyFileSignature(const std::string& file, const std::string& signature_file,
                        const std::string& public_key_pem) {
    std::vector<unsigned char> data, sig;
    if (!ReadBytes(file, data) || !ReadBytes(signature_file, sig)) return -1;
    std::unique_ptr<FILE, FileClose> pem(std::fopen(public_key_pem.c_str(), "rb"));
    if (!pem) return -2;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PUBKEY(pem.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return -2;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return -2;
    }
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1 ? 0
                                                                                              : -3;
}

int RunUpdateHandOff(const std::string& home) {
    const fs::path dir = fs::path(home) / "update";
    const fs::path updater = dir / kUpdaterFile;
    const fs::path backup = dir / kUpdaterBackupFile;
    std::error_code ec;
    if (!fs::exists(updater, ec)) return -1;
    const fs::path sig = dir / (std::string(kUpdaterFile) + kSignatureSuffix);
    const fs::path backup_sig = dir / (std::string(kUpdaterBackupFile) + kSignatureSuffix);
    fs::copy_file(updater, backup, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        fs::remove(updater, ec);
        std::error_code sig_ec;
        if (fs::exists(sig, sig_ec)) {
            fs::copy_file(sig, backup_sig, fs::copy_options::overwrite_existing, sig_ec);
            fs::remove(sig, sig_ec);
        }
    }
    if (!fs::exists(backup, ec)) return -2;
    // Downloaded code runs only with the maker's signature.
    const int verified = VerifyFileSignature(backup.string(), backup_sig.string(),
                                             (fs::path(home) / kUpdatePublicKeyFile).string());
    if (verified != 0) {
        Log(1, "系统", "The waiting updater is not signed by the maker; it was not started.");
        return -3;
    }
    fs::permissions(backup, fs::perms::owner_exec, fs::perm_options::add, ec);
    if (platform::SpawnDetached(backup.string(), {"--home", home}) != 0) return -4;
    return 0;
}

}  // namespace kestrel
