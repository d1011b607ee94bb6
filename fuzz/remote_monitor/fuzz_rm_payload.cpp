// One payload through one decoder, chosen at build time (RM_DECODER). A payload that decodes is
// written again by the matching encoder where one exists: the bytes must be those the decoder
// consumed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_write_record.h"

using namespace kestrel;

namespace {

CFSArchive Writer() {
    return CFSArchive(1024, 4096, CFSArchive::StringLength::k32);
}

// Aborts unless `write` reproduces the first `consumed` input bytes.
void SameBytes(const uint8_t* data, size_t consumed,
               const std::function<void(CFSArchive&)>& write) {
    CFSArchive out = Writer();
    write(out);
    if (out.Size() != consumed || std::memcmp(out.Data(), data, consumed) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFSArchive in(data, size, CFSArchive::StringLength::k32);
    int32_t dbver = 0;
    switch (RM_DECODER) {
        case 0: {  // login: lenient, never fails
            RMLoginRecord login;
            DecodeLogin(in, login);
            SessionKeyOf(login);
            if (!in.Error())
                SameBytes(data, in.Position(), [&](CFSArchive& out) { EncodeLogin(login, out); });
            break;
        }
        case 1: {
            RMRegisterRequest request;
            if (DecodeRegisterRequest(in, request) == DecodeStatus::kOk)
                SameBytes(data, in.Position(),
                          [&](CFSArchive& out) { EncodeRegisterRequest(request, out); });
            break;
        }
        case 2: {
            RMWriteRecord request;
            if (DecodeRMWriteRecord(in, request) == DecodeStatus::kOk) {
                // A write answer goes out in the form the gateway writes: decoding it again
                // gives the same request.
                CFSArchive out = Writer();
                EncodeRMWriteRecord(request, out);
                CFSArchive again(out.Data(), out.Size(), CFSArchive::StringLength::k32);
                RMWriteRecord back;
                if (DecodeRMWriteRecord(again, back) != DecodeStatus::kOk ||
                    back.routers.size() != request.routers.size() ||
                    back.text_value != request.text_value || back.block != request.block)
                    abort();
            }
            break;
        }
        case 3: {
            RMLoginAnswer answer;
            DecodeLoginAnswer(in, answer);
            break;
        }
        case 4: {
            RMCatalogue catalogue;
            DecodeConfiguration(in, catalogue);
            break;
        }
        case 5: {
            RMRegisterAnswer answer;
            DecodeRegisterAnswer(in, answer);
            break;
        }
        case 6: {
            std::vector<RMValue> records;
            DecodeDataPage(in, dbver, records);
            break;
        }
        case 7: {
            std::vector<RMSnapshotEntry> entries;
            DecodeSnapshot(in, dbver, entries);
            break;
        }
        case 8: {
            std::vector<RMEvent> events;
            DecodeEventBatch(in, events);
            break;
        }
        default:
            abort();
    }
    return 0;
}
