/*
 * Turns the update settings into a started CATLinkWnd, checking them in order: host, both ports,
 * the key material, then the stored password. It returns null at the first check that fails. Each
 * failure after the host logs one warning naming the setting, while an empty host returns quietly.
 */
#include "kestrel/update/update_link.h"

#include "common/format.h"
#include "common/platform/secret_store.h"
#include "kestrel/core/log.h"
#include "kestrel/update/at_link_names.h"

namespace kestrel {

namespace {

// Accepts only 1..65535, so the uint16_t casts below cannot wrap; 0 and 70000 are refused.
bool IsPort(int32_t p) {
    return p > 0 && p <= 65535;
}

}  // namespace

std::unique_ptr<CATLinkWnd> StartUpdateLink(IMainLoop& loop, const UpdateSettings& settings,
                                            const std::string& update_dir) {
    if (settings.host.empty()) return nullptr;
    ATLinkConfig link;
    link.host = settings.host;
    if (!IsPort(settings.port) || !IsPort(settings.probe_port)) {
        Log(kLogWarning, kATSource, "Update client not started: a port is out of range.");
        return nullptr;
    }
    link.port = static_cast<uint16_t>(settings.port);
    link.probe_port = static_cast<uint16_t>(settings.probe_port);
    // Says which value is wrong, never what it holds.
    if (const int r = MakeATKeys(settings.key, settings.iv, settings.disguise, link.keys);
        r != kATKeysOk) {
        // Any code other than the key and iv ones is reported as a disguise fault.
        const char* what = r == kATKeyNot16Bytes ? "the key is not 16 bytes"
                           : r == kATIvNotHex    ? "the iv is not 32 hex digits"
                                                 : "the disguise is not eight numbers 0..255";
        Log(kLogWarning, kATSource, FormatText("Update client not started: %s.", what));
        return nullptr;
    }
    std::string password;
    // The password is unprotected only after every other check has passed, so the refusals above
    // never hold it in plain text.
    if (platform::UnprotectSecret(settings.password, password) != platform::kSecretOk) {
        Log(kLogWarning, kATSource,
            "Update client not started: the stored password cannot be read on this machine.");
        return nullptr;
    }
    // The window takes the config and the plain password by move, and it is started before being
    // handed to the caller.
    auto wnd = std::make_unique<CATLinkWnd>(loop, std::move(link), settings.user,
                                            std::move(password), update_dir);
    wnd->Start();
    Log(kLogInfo, kATSource,
        FormatText("Update client started for %s (version %d).", settings.host.c_str(),
                   kATOwnVersion));
    return wnd;
}

}  // namespace kestrel
