#pragma once
// What a monitor client sends, as the tests build it: the login, the registration of tags by
// name and a write naming a server handle.
#include <string>
#include <vector>

#include "common/archive.h"
#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/remote_monitor/rm_write_record.h"

namespace kestrel::rmtest {

inline CFSArchive Payload() {
    return CFSArchive(256, 4096, CFSArchive::StringLength::k32);
}

// A login of a client of `client_kind` carrying `key` in its reserved text; with a `guid` the
// description names the session by it.
inline CFSArchive LoginPayload(int32_t client_kind, const std::string& guid, const std::string& key,
                               int32_t protocol = kRMProtocolCode) {
    RMLoginRecord login;
    login.protocol = protocol;
    login.client_kind = client_kind;
    login.client_name = "test";
    login.instance = 1;
    login.reserved_text = key;
    if (!guid.empty()) {
        login.options = kRMLoginOptionDescription;
        login.description = "{\"guid\":\"" + guid + "\"}";
    }
    CFSArchive payload = Payload();
    EncodeLogin(login, payload);
    return payload;
}

// Registers `names` (wanted kinds alongside); client handles are 100, 101, ...
inline CFSArchive RegisterPayload(const std::vector<std::string>& names,
                                  const std::vector<int32_t>& kinds) {
    RMRegisterRequest request;
    for (size_t i = 0; i < names.size(); ++i) {
        RMRegisterEntry e;
        e.name = names[i];
        e.wanted_kind = kinds[i];
        e.client_handle = static_cast<int32_t>(100 + i);
        request.entries.push_back(e);
    }
    CFSArchive payload = Payload();
    EncodeRegisterRequest(request, payload);
    return payload;
}

// A write of `value` naming server handle `handle` with router kind `kind`, correlation "corr".
inline CFSArchive WritePayload(int64_t handle, double value, int64_t kind = 0) {
    RMWriteRecord request;
    IoRouter router;
    router.label = "rm";
    router.kind = kind;
    router.target = handle;
    request.routers.push_back(router);
    request.correlation_key = "corr";
    request.SetValue(Value::Float64(value));
    CFSArchive payload = Payload();
    EncodeRMWriteRecord(request, payload);
    return payload;
}

}  // namespace kestrel::rmtest
