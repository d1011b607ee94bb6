#include "kestrel/update/at_frame.h"

#include "common/byte_order.h"
#include "common/checksum.h"
#include "kestrel/update/at_cipher.h"

namespace kestrel {

namespace {

void AppendU32(std::vector<uint8_t>& v, uint32_t x) {
    const size_t at = v.size();
    v.resize(at + 4);
    StoreLE<uint32_t>(v.data() + at, x);
}

}  // namespace

std::vector<uint8_t> CATCodec::Encode(uint16_t type, uint16_t flags, const uint8_t* payload,
                                      size_t n, uint16_t sub) {
    std::vector<uint8_t> plain(kATMessageHeader + n);
    StoreLE<uint16_t>(plain.data(), type);
    StoreLE<uint16_t>(plain.data() + 2, sub);
    if (n > 0) std::copy(payload, payload + n, plain.begin() + kATMessageHeader);

    std::vector<uint8_t> stored;
    if ((flags & kATCompressed) != 0) {
        AppendU32(stored, static_cast<uint32_t>(plain.size()));
        if (plain.size() <= UINT32_MAX && deflater_.Compress(plain.data(), plain.size(), stored)) {
            DisguiseStream(stored.data() + 4, stored.size() - 4, keys_.disguise);
        } else {
            flags = static_cast<uint16_t>(flags & ~kATCompressed);
            stored = std::move(plain);
        }
    } else {
        stored = std::move(plain);
    }
    if ((flags & kATEncrypted) != 0) {
        std::vector<uint8_t> cipher;
        if (!ATEncrypt(keys_, stored.data(), stored.size(), cipher)) return {};
        stored.clear();
        AppendU32(stored, static_cast<uint32_t>(cipher.size() + 4));
        stored.insert(stored.end(), cipher.begin(), cipher.end());
    }
    if (stored.size() > kATMaxStored) return {};

    std::vector<uint8_t> frame(kATFrameHeader + stored.size() + kATFrameTrailer);
    StoreLE<uint16_t>(frame.data(), kATMagic);
    StoreLE<uint16_t>(frame.data() + 2, flags);
    StoreLE<uint32_t>(frame.data() + 4, static_cast<uint32_t>(stored.size()));
    std::copy(stored.begin(), stored.end(), frame.begin() + kATFrameHeader);
    const size_t covered = kATFrameHeader + stored.size();
    StoreLE<uint32_t>(frame.data() + covered, Crc32(frame.data(), covered));
    return frame;
}

DecodeStatus CATCodec::Decode(uint8_t* frame, size_t n, ATMessage& out) {
    if (n < kATFrameHeader + kATFrameTrailer) return DecodeStatus::kMalformed;
    const uint16_t flags = LoadLE<uint16_t>(frame + 2);
    const size_t length = LoadLE<uint32_t>(frame + 4) & kATLengthMask;
    if (length != n - kATFrameHeader - kATFrameTrailer || length < kATMinStored)
        return DecodeStatus::kMalformed;

    uint8_t* stored = frame + kATFrameHeader;
    size_t stored_len = length;
    std::vector<uint8_t> work;  // decrypted bytes
    if ((flags & kATEncrypted) != 0) {
        // The word before the cipher text repeats the length; the cipher text is all that counts.
        if (!ATDecrypt(keys_, stored + 4, length - 4, work)) return DecodeStatus::kMalformed;
        stored = work.data();
        stored_len = work.size();
    }

    std::vector<uint8_t> inflated;
    const uint8_t* plain = stored;
    size_t plain_len = stored_len;
    if ((flags & kATCompressed) != 0) {
        if (stored_len < 4) return DecodeStatus::kMalformed;
        const size_t stated = LoadLE<uint32_t>(stored);
        if (stated > (large_body_allowed_ ? kATMaxPlainBody : kATMaxSmallPlainBody))
            return DecodeStatus::kMalformed;
        // One large body per request: a server that sends more gets them dropped.
        if (stated > kATMaxSmallPlainBody) large_body_allowed_ = false;
        uint8_t* stream = stored + 4;
        const size_t stream_len = stored_len - 4;
        RevealStream(stream, stream_len, keys_.disguise);
        if (!inflater_.Inflate(stream, stream_len, stated + kATInflateSlack, inflated))
            return DecodeStatus::kMalformed;
        plain = inflated.data();
        plain_len = inflated.size();
    }
    if (plain_len < kATMessageHeader) return DecodeStatus::kMalformed;
    out.type = LoadLE<uint16_t>(plain);
    out.sub = LoadLE<uint16_t>(plain + 2);
    out.payload.assign(plain + kATMessageHeader, plain + plain_len);
    return DecodeStatus::kOk;
}

}  // namespace kestrel
