// Received bytes through the frame reader in the chunking the first byte picks, as a session
// takes them (the reader is reset above 2 MiB), then each message through the gateway's decoder
// of its kind. Every message must be one the writer produces again byte for byte.
#include <cstdint>
#include <cstdlib>

#include "kestrel/remote_monitor/rm_frame.h"
#include "kestrel/remote_monitor/rm_frame_reader.h"
#include "kestrel/remote_monitor/rm_messages.h"
#include "kestrel/remote_monitor/rm_write_record.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    CRMFrameReader reader;
    RMMessageQueue messages;
    // The same bytes as the server takes them before log-in: small frames, compressed payloads
    // kept until handled, then inflated one at a time within their kind's cap.
    CRMFrameReader checkin(kRMInflateWhenHandled, kRMMaxCheckinFrameLength);
    RMMessageQueue waiting;
    for (size_t at = 0; at < size; at += chunk) {
        if (reader.buffered() > kRMReaderResetAbove) reader.Reset();
        reader.Feed(data + at, std::min(chunk, size - at), messages);
        if (reader.capacity() % kRMReaderBlock != 0) abort();
        if (!checkin.failed()) checkin.Feed(data + at, std::min(chunk, size - at), waiting);
    }
    constexpr size_t kFuzzTags = 1000;
    for (RMMessage& m : waiting) {
        const uint32_t cap = RMInflateCap(m.kind, kFuzzTags);
        const bool compressed = m.compressed;
        if (checkin.Inflate(m, cap) && compressed && m.payload.size() > cap) abort();
    }
    CRMDeflater deflater;
    for (const RMMessage& m : messages) {
        if (m.payload.size() > kRMMaxInflatedSize + kRMInflateSlack) abort();
        // Written again and read back, the message is the same.
        const std::vector<uint8_t> frame =
            EncodeFrame(m.kind, m.sub, m.seq, m.payload.data(), m.payload.size(), deflater);
        CRMFrameReader again;
        RMMessageQueue back;
        again.Feed(frame.data(), frame.size(), back);
        if (back.size() != 1 || back[0].payload != m.payload || back[0].kind != m.kind) abort();

        CFSArchive in = PayloadReader(m.payload);
        if (m.kind == kRMLogin) {
            RMLoginRecord login;
            DecodeLogin(in, login);
            SessionKeyOf(login);
        } else if (m.kind == kRMRegister) {
            RMRegisterRequest request;
            DecodeRegisterRequest(in, request);
        } else if (m.kind == kRMWrite) {
            RMWriteRecord request;
            DecodeRMWriteRecord(in, request);
        }
    }
    return 0;
}
