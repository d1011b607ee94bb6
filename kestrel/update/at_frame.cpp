/*
 * Turns messages into frames and back. Encode lays out type, sub and payload, and can compress
 * them behind a 4-byte plain length and disguise the stream. It can then encrypt the result behind
 * a length word, and wraps it all in magic, flags, length and a CRC. Decode undoes the encryption
 * and passes the rest to DecodePlain, which inflates through a callback that gathers the message
 * header, then sends a file set to the sink or keeps other bodies in memory under a cap. The
 * deflater, inflater, keys, sink and large-body allowance carry over from call to call.
 */
#include "kestrel/update/at_frame.h"

#include <algorithm>
#include <cstdint>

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
            // When compression fails the flag is cleared, so the receiver reads the body as plain,
            // without the 4-byte length.
            flags = static_cast<uint16_t>(flags & ~kATCompressed);
            stored = std::move(plain);
        }
    } else {
        stored = std::move(plain);
    }
    if ((flags & kATEncrypted) != 0) {
        std::vector<uint8_t> cipher;
        // Compression comes first and encryption second, the order that Decode reverses. An
        // encryption failure yields an empty frame, as does a body over kATMaxStored below.
        if (!ATEncrypt(keys_, stored.data(), stored.size(), cipher)) return {};
        stored.clear();
        // The word counts itself: 20 stored bytes encrypt to 32, which gives a word of 36 and 36
        // stored bytes.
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
    // The CRC covers the header and the stored bytes, and is placed right after them.
    StoreLE<uint32_t>(frame.data() + covered, Crc32(frame.data(), covered));
    return frame;
}

DecodeStatus CATCodec::Decode(uint8_t* frame, size_t n, ATMessage& out) {
    if (n < kATFrameHeader + kATFrameTrailer) return DecodeStatus::kMalformed;
    const uint16_t flags = LoadLE<uint16_t>(frame + 2);
    const size_t length = LoadLE<uint32_t>(frame + 4) & kATLengthMask;
    // The buffer must hold exactly one frame; n was checked above, so the subtraction cannot wrap.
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

    return DecodePlain(stored, stored_len, (flags & kATCompressed) != 0, out);
}

DecodeStatus CATCodec::DecodePlain(uint8_t* stored, size_t stored_len, bool compressed,
                                   ATMessage& out) {
    // The allowance is read before it can be cleared below, so this whole body is judged by the
    // state it arrived in.
    const bool large_allowed = large_body_allowed_;
    size_t limit = stored_len;
    // With a sink, only the file set streams; any other compressed body stays small in memory.
    size_t memory_cap = SIZE_MAX;
    if (compressed) {
        if (stored_len < 4) return DecodeStatus::kMalformed;
        const size_t stated = LoadLE<uint32_t>(stored);
        // The cap on the stated size is small when no large body is allowed now, the streamed cap
        // when a sink takes file sets, and otherwise the in-memory cap.
        const size_t allowed = !large_allowed     ? kATMaxSmallPlainBody
                               : sink_ != nullptr ? kATMaxStreamedBody
                                                  : kATMaxPlainBody;
        if (stated > allowed) return DecodeStatus::kMalformed;
        // One large body per request: a server that sends more gets them dropped.
        if (stated > kATMaxSmallPlainBody) large_body_allowed_ = false;
        RevealStream(stored + 4, stored_len - 4, keys_.disguise);
        // The inflater stops at stated + kATInflateSlack bytes, so a stream cannot yield much more
        // than it claims.
        limit = stated + kATInflateSlack;
        if (sink_ != nullptr) memory_cap = kATMaxSmallPlainBody + kATInflateSlack;
    }

    out.payload.clear();
    uint8_t header[kATMessageHeader];
    size_t have = 0;
    bool streaming = false;
    auto take = [&](const uint8_t* p, size_t k) {
        // A piece may end inside the message header, so the header's bytes are gathered across
        // calls before type and sub are read.
        if (have < kATMessageHeader) {
            const size_t h = std::min(k, kATMessageHeader - have);
            std::copy(p, p + h, header + have);
            have += h;
            p += h;
            k -= h;
            if (have < kATMessageHeader) return true;
            out.type = LoadLE<uint16_t>(header);
            out.sub = LoadLE<uint16_t>(header + 2);
            // Only a file set streams, and only while a large body is allowed and a sink is set,
            // whether or not the body is compressed.
            if (large_allowed && sink_ != nullptr && out.type == kATFileSet) {
                streaming = true;
                if (!sink_->Begin()) return false;
            }
        }
        if (k == 0) return true;
        if (streaming) {
            peak_plain_held_ = std::max(peak_plain_held_, k);
            return sink_->Write(p, k);
        }
        // memory_cap - out.payload.size() cannot wrap, since the payload never grows past the cap.
        if (k > memory_cap - out.payload.size()) return false;
        out.payload.insert(out.payload.end(), p, p + k);
        peak_plain_held_ = std::max(peak_plain_held_, out.payload.size());
        return true;
    };
    // A compressed body reaches take piece by piece from the inflater, while an uncompressed one
    // goes to take whole in a single call.
    const bool ok = compressed ? inflater_.Inflate(stored + 4, stored_len - 4, limit, take, cancel_)
                               : take(stored, stored_len);
    // A body shorter than the message header also fails, and a sink that has begun is told to
    // abort.
    if (!ok || have < kATMessageHeader) {
        if (streaming) sink_->Abort();
        out.payload = {};
        return DecodeStatus::kMalformed;
    }
    if (streaming) {
        large_body_allowed_ = false;
        if (!sink_->End()) return DecodeStatus::kMalformed;
        // The payload stays empty, since its bytes went to the sink.
        out.streamed = true;
    }
    return DecodeStatus::kOk;
}

}  // namespace kestrel
