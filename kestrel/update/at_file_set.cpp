/*
 * Parses the file set as a state machine fed with bytes. Header fields gather in pending_ until
 * want_ bytes are in, then OnField decodes them and picks the next field, while file bytes go
 * straight to the atomic writer without buffering. StartFile and FinishFile open and commit each
 * file and count the outcome in result_. A file that cannot be named or written is still read
 * through, just not stored, so the stream stays in step. End and Abort close the set, and once the
 * state is kBroken, Write refuses every later byte.
 */
#include "kestrel/update/at_file_set.h"

#include <algorithm>
#include <filesystem>

#include "common/byte_order.h"
#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/core/log.h"
#include "kestrel/update/at_link_names.h"
#include "kestrel/update/at_messages.h"

namespace kestrel {

bool CATFileSetWriter::Begin() {
    // A file left half written by an earlier set is dropped before the new set starts.
    file_.Discard();
    result_ = {};
    pending_.clear();
    field_ = Field::kCount;
    want_ = 4;
    std::error_code ec;
    // Errors are ignored here; a missing folder shows up later as failed files.
    std::filesystem::create_directories(dir_, ec);
    return true;
}

bool CATFileSetWriter::Collect(const uint8_t*& p, size_t& n) {
    // Example: with want_ at 4, one byte already pending and 10 offered, 3 bytes are taken and 7
    // stay in p for the next field.
    const size_t k = std::min(n, want_ - pending_.size());
    pending_.append(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return pending_.size() == want_;
}

bool CATFileSetWriter::Write(const uint8_t* p, size_t n) {
    while (n > 0) {
        if (field_ == Field::kDone) return true;  // bytes after the last file are not looked at
        if (field_ == Field::kBroken) return false;
        if (field_ == Field::kBytes) {
            const size_t k = std::min(n, bytes_left_);
            // A skipped file's bytes are consumed without being written, so the next header is
            // still found.
            if (!skipping_ &&
                file_.Write(std::string_view(reinterpret_cast<const char*>(p), k)) != 0) {
                ++result_.failed;
                Log(kLogWarning, kATSource,
                    FormatText("The downloaded file %s could not be written.", name_.c_str()));
                skipping_ = true;
            }
            p += k;
            n -= k;
            bytes_left_ -= k;
            if (bytes_left_ == 0) FinishFile();
            continue;
        }
        // A field split across pieces waits here for the next Write.
        if (!Collect(p, n)) return true;
        if (!OnField()) {
            field_ = Field::kBroken;
            return false;
        }
    }
    return true;
}

bool CATFileSetWriter::OnField() {
    const auto* b = reinterpret_cast<const uint8_t*>(pending_.data());
    switch (field_) {
        case Field::kCount: {
            const int32_t count = static_cast<int32_t>(LoadLE<uint32_t>(b));
            if (count < 0) return false;
            files_left_ = static_cast<uint32_t>(count);
            field_ = count == 0 ? Field::kDone : Field::kNameLength;
            want_ = 2;
            break;
        }
        case Field::kNameLength:
            field_ = Field::kName;
            // pending_ is cleared now because both Collect and the recursion for an empty name
            // read pending_ as the name.
            want_ = LoadLE<uint16_t>(b);
            pending_.clear();
            // An empty name is complete at once.
            return want_ > 0 || OnField();
        case Field::kName:
            // A rejected name still leaves its size and bytes to be read.
            skipping_ = !GbkToUtf8(pending_, name_) || !IsSafeUpdateFileName(name_);
            if (skipping_) {
                ++result_.skipped;
                Log(kLogWarning, kATSource,
                    "A downloaded file with a name outside the update folder was skipped.");
            }
            field_ = Field::kSize;
            want_ = 4;
            break;
        case Field::kSize: {
            const int32_t size = static_cast<int32_t>(LoadLE<uint32_t>(b));
            if (size < 0) return false;
            bytes_left_ = static_cast<size_t>(size);
            StartFile();
            break;
        }
        // Write handles kBytes, kDone and kBroken itself, so those states do not reach OnField
        // from there.
        default:
            return false;
    }
    pending_.clear();
    return true;
}

void CATFileSetWriter::StartFile() {
    field_ = Field::kBytes;
    if (!skipping_ && file_.Open(dir_ + "/" + name_) != 0) {
        ++result_.failed;
        Log(kLogWarning, kATSource,
            FormatText("The downloaded file %s could not be written.", name_.c_str()));
        skipping_ = true;
    }
    // An empty file is committed at once, since no byte will arrive in kBytes to finish it.
    if (bytes_left_ == 0) FinishFile();
}

void CATFileSetWriter::FinishFile() {
    if (!skipping_) {
        if (file_.Commit() == 0) {
            ++result_.written;
        } else {
            ++result_.failed;
            Log(kLogWarning, kATSource,
                FormatText("The downloaded file %s could not be written.", name_.c_str()));
        }
    }
    want_ = 2;
    // files_left_ is at least 1 here, because a count of 0 goes straight to kDone. For example, a
    // count of 2 reaches kDone after the second file.
    field_ = --files_left_ == 0 ? Field::kDone : Field::kNameLength;
}

bool CATFileSetWriter::End() {
    if (field_ != Field::kDone) {
        Abort();
        return false;
    }
    // Skipped names alone do not fail the set, but a set that wrote nothing does. Files already
    // committed stay in the folder either way.
    if (result_.failed > 0 || result_.written == 0) {
        Log(kLogWarning, kATSource,
            FormatText("The update was not stored completely (%d written, %d skipped, %d failed).",
                       result_.written, result_.skipped, result_.failed));
        return false;
    }
    return true;
}

void CATFileSetWriter::Abort() {
    file_.Discard();
    // Any later Write call then returns false.
    field_ = Field::kBroken;
    Log(kLogWarning, kATSource,
        FormatText("The downloaded file set ended early or is damaged; the file being received "
                   "was removed (%d written before).",
                   result_.written));
}

}  // namespace kestrel
