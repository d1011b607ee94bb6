/*
 * Keeps an application certificate and its key in a PKI folder tree. It makes the tree with
 * owner-only permissions and creates a new RSA key with a self-signed certificate when either file
 * is missing. LoadOrCreateApplicationCertificate first makes every folder, then either reads both
 * DER files or creates a new pair and writes the key before the certificate. LoadCertificateFolder
 * reads a folder's regular files in sorted path order.
 */
#include "kestrel/ua/ua_pki.h"

#include <open62541/plugin/create_certificate.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/atomic_file.h"
#include "kestrel/ua/ua_log.h"

namespace kestrel {

namespace {

namespace fs = std::filesystem;

// Folders holding keys or trust decisions are the user's alone.
bool MakeFolder(const std::string& dir) {
    // A folder that already exists is not an error; its mode is still set to 0700.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    return ::chmod(dir.c_str(), 0700) == 0;
}

bool ReadBytes(const std::string& path, UaBytes& out) {
    std::string text;
    // An empty file counts as a failure, just as a read error does.
    if (ReadWholeFile(path, text, nullptr, 1u << 20) != 0) return false;
    out.assign(text.begin(), text.end());
    return !out.empty();
}

// Copies the stack's bytes so its buffers can be cleared right after.
UaBytes ToBytes(const UA_ByteString& s) {
    return UaBytes(s.data, s.data + s.length);
}

std::string_view ToView(const UaBytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

int CreateCertificate(const std::string& application_uri, UaApplicationCertificate& out) {
    // The application URI goes into the subject alternative names as "URI:<uri>", next to
    // "DNS:localhost".
    const std::string alt_uri = "URI:" + application_uri;
    UA_String subject[] = {UA_STRING_STATIC("O=Kestrel"), UA_STRING_STATIC("CN=Kestrel")};
    UA_String alt_names[] = {UA_STRING_STATIC("DNS:localhost"),
                             UA_STRING(const_cast<char*>(alt_uri.c_str()))};
    // Passed as UInt16 variants under the parameter names below: a 2048-bit key, valid for 3650
    // days.
    UA_UInt16 key_bits = 2048;
    UA_UInt16 days = 3650;
    UA_KeyValuePair params[2];
    params[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits"));
    UA_Variant_setScalar(&params[0].value, &key_bits, &UA_TYPES[UA_TYPES_UINT16]);
    params[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days"));
    UA_Variant_setScalar(&params[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap map = {2, params};
    // Failures reach the caller as a result; the stack's own line goes to the project log.
    UA_Logger* logger = NewUaLogger("OpcUa", UA_LOGLEVEL_ERROR);
    UA_ByteString key = UA_BYTESTRING_NULL;
    UA_ByteString cert = UA_BYTESTRING_NULL;
    const UA_StatusCode status = UA_CreateCertificate(logger, subject, 2, alt_names, 2,
                                                      UA_CERTIFICATEFORMAT_DER, &map, &key, &cert);
    if (status == UA_STATUSCODE_GOOD) {
        out.private_key = ToBytes(key);
        out.certificate = ToBytes(cert);
    }
    // Both buffers are cleared on every path, after their bytes have been copied on success.
    UA_ByteString_clear(&key);
    UA_ByteString_clear(&cert);
    logger->clear(logger);
    return status == UA_STATUSCODE_GOOD ? kUaPkiOk : kUaPkiCreate;
}

}  // namespace

std::string TrustedCertificateFolder(const std::string& pki_dir) {
    return pki_dir + "/trusted/certs";
}

std::string RejectedCertificateFolder(const std::string& pki_dir) {
    return pki_dir + "/rejected/certs";
}

int LoadOrCreateApplicationCertificate(const std::string& pki_dir, const std::string& name,
                                       const std::string& application_uri,
                                       UaApplicationCertificate& out) {
    // Parents come before children; the first folder that cannot be made or set to 0700 ends the
    // call with kUaPkiFolder.
    for (const std::string& dir :
         {pki_dir, pki_dir + "/own", pki_dir + "/own/certs", pki_dir + "/own/private",
          pki_dir + "/trusted", TrustedCertificateFolder(pki_dir), pki_dir + "/rejected",
          RejectedCertificateFolder(pki_dir)}) {
        if (!MakeFolder(dir)) return kUaPkiFolder;
    }
    const std::string cert_path = pki_dir + "/own/certs/" + name + ".der";
    const std::string key_path = pki_dir + "/own/private/" + name + ".key.der";
    std::error_code ec;
    // Both files must exist to be loaded; if either is missing, or the check itself fails, a new
    // pair replaces both.
    const bool have_key = fs::exists(key_path, ec);
    if (have_key && fs::exists(cert_path, ec)) {
        // A file that exists but cannot be read, or is empty, gives kUaPkiUnreadable and no new
        // pair is made.
        if (!ReadBytes(cert_path, out.certificate) || !ReadBytes(key_path, out.private_key))
            return kUaPkiUnreadable;
        return kUaPkiOk;
    }
    if (const int made = CreateCertificate(application_uri, out); made != kUaPkiOk) return made;
    // The key first: a certificate is never on disk without the key that goes with it.
    if (WriteFileAtomic(key_path, ToView(out.private_key), 0600) != 0 ||
        WriteFileAtomic(cert_path, ToView(out.certificate), 0644) != 0)
        return kUaPkiWrite;
    return kUaPkiOk;
}

std::vector<UaBytes> LoadCertificateFolder(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // Subfolders and other non-regular entries are skipped.
        if (entry.is_regular_file(ec)) names.push_back(entry.path().string());
    }
    // Sorted by full path, which within one folder is name order.
    std::sort(names.begin(), names.end());
    std::vector<UaBytes> files;
    for (const std::string& path : names) {
        UaBytes bytes;
        // Files that cannot be read, or are empty, are left out without notice.
        if (ReadBytes(path, bytes)) files.push_back(std::move(bytes));
    }
    return files;
}

}  // namespace kestrel
