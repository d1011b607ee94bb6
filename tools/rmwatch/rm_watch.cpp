/*
 * Runs rmwatch's session with a gateway's remote monitor server. Open logs in, LoadCatalogue fills
 * catalogue_ with the devices, groups and tags, Register matches patterns against full tag names
 * and registers them, Watch prints the snapshot and then whatever arrives, and Write sends one
 * write record. Every request goes through Request, which sends a message and waits for an answer
 * of the same kind. Each Register rebuilds entries_ and by_client_handle_; an entry's client
 * handle is its index, and both printed values and write routes identify a tag through that index.
 * Register depends on a loaded catalogue for pattern matches, and Watch and Write name values
 * through the current entries.
 */
#include "tools/rmwatch/rm_watch.h"

#include <fnmatch.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <ctime>

#include "common/text_codec.h"
#include "kestrel/remote_monitor/rm_protocol.h"
#include "kestrel/remote_monitor/rm_write_record.h"
#include "kestrel/tagdb/number_text.h"

namespace kestrel {

namespace {

// Sent as the login's client kind.
constexpr int32_t kMonitorClient = 1;
// Register gives tags of this point kind text values instead of doubles.
constexpr int32_t kCharacterPoint = 5;

// Each request builds its payload in a fresh archive with 32-bit string lengths.
CFSArchive Payload() {
    return CFSArchive(1024, 4096, CFSArchive::StringLength::k32);
}

// Any quality above 2 prints as "none".
const char* QualityText(uint8_t q) {
    switch (q) {
        case 0:
            return "good";
        case 1:
            return "bad";
        case 2:
            return "uncertain";
        default:
            return "none";
    }
}

const char* PointKindText(int32_t k) {
    switch (k) {
        case 1:
            return "analog";
        case 2:
            return "digital";
        case 5:
            return "character";
        default:
            return "?";
    }
}

// The access word back to the OPC rights: 0 read, 256 write, 512 read and write.
const char* AccessText(int32_t access) {
    // Dividing by 256 and adding 1 maps 0 to case 1 ("r"), 256 to 2 ("w") and 512 to 3 ("rw").
    // Values in between round down, so 300 prints "w". Division truncates toward zero, so
    // everything from -255 to 255 prints "r", and -256 prints "-".
    switch (access / 256 + 1) {
        case 1:
            return "r";
        case 2:
            return "w";
        case 3:
            return "rw";
        default:
            return "-";
    }
}

// Byte-wise tolower, so only ASCII letters fold and other UTF-8 bytes must match exactly. Write
// uses this to find names the way Register's FNM_CASEFOLD matched them.
bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

int CRMWatch::Open(const std::string& host, int port, const std::string& key) {
    if (!peer_.Connect(host, port)) {
        std::fprintf(out_, "cannot connect to %s:%d\n", host.c_str(), port);
        return kWatchNoGateway;
    }
    RMLoginRecord login;
    login.protocol = kRMProtocolCode;
    login.client_kind = kMonitorClient;
    login.client_name = "rmwatch";
    // The process id tells apart several rmwatch sessions that share the name "rmwatch".
    login.instance = static_cast<int32_t>(getpid());
    // With a key, the login also carries a small JSON description holding the key as "guid".
    if (!key.empty()) {
        login.options = kRMLoginOptionDescription;
        login.description = "{\"guid\":\"" + key + "\"}";
    }
    CFSArchive payload = Payload();
    EncodeLogin(login, payload);
    RMMessage m;
    RMLoginAnswer answer;
    // Fails when the send fails or no login answer comes within kAnswerWaitMs.
    if (!Request(kRMLogin, payload, m)) {
        std::fprintf(out_, "no login answer from %s:%d\n", host.c_str(), port);
        return kWatchNoGateway;
    }
    CFSArchive in = PayloadReader(m.payload);
    // A damaged answer and a refusal both end the same way, with kWatchNoGateway.
    if (DecodeLoginAnswer(in, answer) != DecodeStatus::kOk || answer.result != kRMLoginOk) {
        std::fprintf(out_, "login refused: result %d\n", answer.result);
        return kWatchNoGateway;
    }
    std::fprintf(out_, "logged in to %s:%d (dbver %d)\n", host.c_str(), port, answer.dbver);
    return kWatchOk;
}

// The answer must have the same kind as the request.
bool CRMWatch::Request(uint32_t kind, const CFSArchive& payload, RMMessage& answer) {
    return peer_.Send(kind, payload) && peer_.Expect(kind, answer, kAnswerWaitMs);
}

int CRMWatch::LoadCatalogue() {
    RMMessage m;
    // The configuration request carries an empty payload. A missing answer means the gateway is
    // gone (kWatchNoGateway); an undecodable one counts as kWatchFailed.
    if (!Request(kRMConfiguration, Payload(), m)) {
        std::fprintf(out_, "no configuration answer\n");
        return kWatchNoGateway;
    }
    CFSArchive in = PayloadReader(m.payload);
    if (DecodeConfiguration(in, catalogue_) != DecodeStatus::kOk) {
        std::fprintf(out_, "configuration answer damaged\n");
        return kWatchFailed;
    }
    return kWatchOk;
}

void CRMWatch::PrintCatalogue() const {
    std::fprintf(out_, "dbver %d\n", catalogue_.dbver);
    for (const auto& d : catalogue_.devices) {
        const std::string device = FromGbk(d.name);
        std::fprintf(out_, "device %s  %s\n", device.c_str(), FromGbk(d.description).c_str());
        for (const auto& g : d.groups) {
            const std::string group = FromGbk(g.name);
            std::fprintf(out_, "  group %s  %s\n", group.c_str(), FromGbk(g.description).c_str());
            for (const auto& t : g.tags) {
                // Names are printed as db.device.group.tag, the same form Register matches, so a
                // printed name can be given to watch or write as it stands.
                std::fprintf(out_, "    db.%s.%s.%s  #%d  %s  %s  %s\n", device.c_str(),
                             group.c_str(), FromGbk(t.name).c_str(), t.index,
                             PointKindText(t.point_kind), AccessText(t.access),
                             FromGbk(t.description).c_str());
            }
        }
    }
}

size_t CRMWatch::Register(const std::vector<std::string>& patterns, int32_t kind) {
    // Clears both tables first, so each call replaces the previous registration instead of adding
    // to it.
    entries_.clear();
    by_client_handle_.clear();
    std::vector<bool> matched(patterns.size(), false);
    for (const auto& d : catalogue_.devices) {
        for (const auto& g : d.groups) {
            for (const auto& t : g.tags) {
                const std::string name =
                    "db." + FromGbk(d.name) + "." + FromGbk(g.name) + "." + FromGbk(t.name);
                // A tag is added once at most: the first pattern that matches it decides, and the
                // loop breaks.
                for (size_t i = 0; i < patterns.size(); ++i) {
                    if (fnmatch(patterns[i].c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
                    matched[i] = true;
                    // A non-zero `kind` applies to every tag. Otherwise character tags get text
                    // and all other point kinds get double.
                    const int32_t wanted =
                        kind != 0 ? kind
                                  : (t.point_kind == kCharacterPoint ? kRMWantText : kRMWantDouble);
                    entries_.push_back({name, wanted});
                    break;
                }
            }
        }
    }
    // A name the catalogue does not hold is registered all the same: the gateway reports it.
    for (size_t i = 0; i < patterns.size(); ++i)
        if (!matched[i] && patterns[i].find_first_of("*?[") == std::string::npos)
            entries_.push_back({patterns[i], kind != 0 ? kind : kRMWantDouble});

    RMRegisterRequest request;
    request.label = "rmwatch";
    for (size_t i = 0; i < entries_.size(); ++i) {
        RMRegisterEntry e;
        e.name = ToGbk(entries_[i].name);
        e.wanted_kind = entries_[i].kind;
        // The client handle is the entry's index, so by_client_handle_ maps each i to i and
        // PrintValue finds the name at entries_[i].
        e.client_handle = static_cast<int32_t>(i);
        request.entries.push_back(std::move(e));
        by_client_handle_[static_cast<int32_t>(i)] = i;
    }
    CFSArchive payload = Payload();
    EncodeRegisterRequest(request, payload);
    RMMessage m;
    if (!Request(kRMRegister, payload, m)) {
        std::fprintf(out_, "no registration answer\n");
        // Returns 0 when there is no answer or it does not decode; entries_ still holds what was
        // sent.
        return 0;
    }
    RMRegisterAnswer answer;
    CFSArchive in = PayloadReader(m.payload);
    if (DecodeRegisterAnswer(in, answer) != DecodeStatus::kOk) return 0;
    std::fprintf(out_, "registered %zu tags (dbver %d)\n", answer.handles.size(), answer.dbver);
    // Counts the handles in the answer, which may differ from entries_.size().
    return answer.handles.size();
}

void CRMWatch::PrintValue(const char* what, const RMValue& v) const {
    auto it = by_client_handle_.find(v.client_handle);
    // A value whose client handle was not registered prints under the name "?".
    const std::string name = it != by_client_handle_.end() ? entries_[it->second].name : "?";
    std::string value;
    char buf[64];
    // Int32, double and int64 are formatted as numbers; every other kind, text included, prints as
    // GBK text converted to UTF-8.
    switch (v.kind) {
        case kRMWantInt32:
            std::snprintf(buf, sizeof buf, "%d", v.number.i32);
            value = buf;
            break;
        case kRMWantDouble:
            // Four decimals always; for example, 81.5 prints "81.5000", which is the form the
            // tests look for.
            std::snprintf(buf, sizeof buf, "%.4f", v.number.f64);
            value = buf;
            break;
        case kRMWantInt64:
            std::snprintf(buf, sizeof buf, "%" PRId64, v.number.i64);
            value = buf;
            break;
        default:
            value = FromGbk(v.text);
            break;
    }
    // The gateway's time stamps are seconds on the local clock.
    const time_t t = v.time_sec;
    std::tm parts{};
    localtime_r(&t, &parts);
    // The milliseconds print as three digits after the seconds; for example, time_ms 7 shows as
    // ".007".
    std::fprintf(out_, "%s %s = %s  %s  %04d-%02d-%02d %02d:%02d:%02d.%03u\n", what, name.c_str(),
                 value.c_str(), QualityText(v.quality), parts.tm_year + 1900, parts.tm_mon + 1,
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, v.time_ms);
}

void CRMWatch::PrintMessage(const RMMessage& m) {
    CFSArchive in = PayloadReader(m.payload);
    // Messages that do not decode, and kinds other than these three, print nothing.
    switch (m.kind) {
        case kRMDataPage: {
            int32_t dbver = 0;
            std::vector<RMValue> records;
            if (DecodeDataPage(in, dbver, records) != DecodeStatus::kOk) break;
            char what[32];
            // Each value of a data page is labelled with the message's sequence number, as "page
            // <seq>".
            std::snprintf(what, sizeof what, "page %u", m.seq);
            for (const RMValue& v : records) PrintValue(what, v);
            break;
        }
        case kRMEvents: {
            std::vector<RMEvent> events;
            if (DecodeEventBatch(in, events) != DecodeStatus::kOk) break;
            for (const RMEvent& e : events)
                std::fprintf(out_, "event %s %s\n", FromGbk(e.device).c_str(),
                             FromGbk(e.json).c_str());
            break;
        }
        case kRMWrite: {
            RMWriteRecord r;
            if (DecodeRMWriteRecord(in, r) != DecodeStatus::kOk) break;
            std::fprintf(out_, "write answer: result %d %s\n", r.result,
                         FromGbk(r.result_text).c_str());
            break;
        }
        default:
            break;
    }
    // Flushes after every message, so output read through a pipe shows each message as it arrives.
    std::fflush(out_);
}

int CRMWatch::Watch(int seconds) {
    RMMessage m;
    // A missing or damaged snapshot is not fatal; watching continues.
    if (Request(kRMSnapshot, Payload(), m)) {
        int32_t dbver = 0;
        std::vector<RMSnapshotEntry> entries;
        CFSArchive in = PayloadReader(m.payload);
        if (DecodeSnapshot(in, dbver, entries) == DecodeStatus::kOk) {
            for (size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].valid) {
                    PrintValue("snapshot", entries[i].value);
                } else {
                    // An invalid entry is named by the entry of entries_ at the same position as
                    // the snapshot entry.
                    std::fprintf(out_, "snapshot %s not valid\n",
                                 i < entries_.size() ? entries_[i].name.c_str() : "?");
                }
            }
        }
    }
    std::fflush(out_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int wait = 1000;
        // With seconds 0 the loop waits 1000 ms per pump with no deadline, and ends only when the
        // connection closes. With 3, each pump waits at most 1000 ms, and the last one waits only
        // what is left, for example 400 ms.
        if (seconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return kWatchOk;
            wait = static_cast<int>(std::min<int64_t>(left, 1000));
        }
        // Messages are taken before `open` is checked, so those received just before the close are
        // still printed.
        const bool open = peer_.Pump(wait);
        while (peer_.Take(CRMPeer::kAnyKind, m)) PrintMessage(m);
        if (!open) {
            std::fprintf(out_, "connection closed by the gateway\n");
            return kWatchNoGateway;
        }
    }
}

int CRMWatch::Write(const std::string& name, const std::string& value, int32_t kind) {
    size_t handle = entries_.size();
    for (size_t i = 0; i < entries_.size(); ++i)
        if (EqualNoCase(entries_[i].name, name)) handle = i;
    // An unregistered name is registered alone. This replaces every earlier entry, so the target
    // is index 0; if the name is a wildcard that matches nothing, entries_ is empty and the write
    // fails.
    if (handle == entries_.size()) {
        Register({name}, kind);
        handle = 0;
        if (entries_.empty()) return kWatchFailed;
    }
    // A non-zero `kind` overrides the kind the entry was registered with.
    const int32_t wanted = kind != 0 ? kind : entries_[handle].kind;
    RMWriteRecord request;
    IoRouter router;
    router.label = "rmwatch";
    router.kind = kRouterRemoteMonitor;
    // The route target is the entry's index, which is the client handle it was registered under.
    router.target = static_cast<int64_t>(handle);
    request.routers.push_back(router);
    // Int32, int64 and text each use their own conversion of the value; every other kind, double
    // included, is parsed as a real.
    switch (wanted) {
        case kRMWantInt32:
            request.SetValue(Value::Int32(WrappingInt32(value)));
            break;
        case kRMWantInt64:
            request.SetValue(Value::Int64(LeadingInt64(value)));
            break;
        case kRMWantText:
            request.SetValue(Value::Text(value));
            break;
        default:
            request.SetValue(Value::Float64(LeadingReal(value)));
            break;
    }
    CFSArchive payload = Payload();
    EncodeRMWriteRecord(request, payload);
    RMMessage m;
    // A missing answer is reported as a refusal and counts as kWatchFailed.
    if (!Request(kRMWrite, payload, m)) {
        std::fprintf(out_, "write %s = %s: no answer (refused by the gateway; see its log)\n",
                     name.c_str(), value.c_str());
        return kWatchFailed;
    }
    RMWriteRecord answer;
    CFSArchive in = PayloadReader(m.payload);
    if (DecodeRMWriteRecord(in, answer) != DecodeStatus::kOk) return kWatchFailed;
    std::fprintf(out_, "write %s = %s: result %d %s\n", name.c_str(), value.c_str(), answer.result,
                 FromGbk(answer.result_text).c_str());
    std::fflush(out_);
    // Only result 0 counts as success.
    return answer.result == 0 ? kWatchOk : kWatchFailed;
}

}  // namespace kestrel
