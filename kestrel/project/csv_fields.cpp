/*
 * Splits CSV text into records field by field, and writes single fields back with quoting.
 * CsvRecordReader walks the data with one position, keeping up to keep_ fields of a record and
 * only counting the rest. It counts line numbers lazily, from the newlines between record starts.
 * Quoted fields are bounded by ClosingQuote and unescaped by AssignUnquoted, plain ones by
 * ReadPlain. unclosed_from_ remembers an unterminated quote so that later searches stop early
 * instead of rescanning to the end.
 */
#include "kestrel/project/csv_fields.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {

constexpr size_t kNone = std::string_view::npos;

// Returns an index into `data`, or kNone when there is no match or `from` is past the end.
size_t Find(std::string_view data, char c, size_t from) {
    if (from >= data.size()) return kNone;
    const void* hit = std::memchr(data.data() + from, c, data.size() - from);
    return hit == nullptr ? kNone
                          : static_cast<size_t>(static_cast<const char*>(hit) - data.data());
}

// `text` with every doubled quote taken as one quote.
void AssignUnquoted(std::string& out, std::string_view text) {
    out.clear();
    size_t from = 0;
    // Each pass copies up to and including a quote, then skips the second quote of a pair: a""b
    // gives a"b, and a lone quote in a"b is kept.
    for (size_t q = Find(text, '"', 0); q != kNone; q = Find(text, '"', from)) {
        out.append(text.substr(from, q + 1 - from));
        from = q + 1 < text.size() && text[q + 1] == '"' ? q + 2 : q + 1;
    }
    out.append(text.substr(std::min(from, text.size())));
}

}  // namespace

CsvRecordReader::CsvRecordReader(std::string_view data, size_t keep_fields)
    : data_(data), keep_(keep_fields) {}

bool CsvRecordReader::AtLineEnd() const {
    // Called only with pos_ inside the data; a CR not followed by LF is ordinary data.
    return data_[pos_] == '\n' ||
           (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n');
}

bool CsvRecordReader::Next(CsvRecord& record) {
    if (pos_ >= data_.size()) return false;
    record.count = 0;
    // Counted from where the last record started, so every byte is counted once.
    line_ends_ +=
        static_cast<size_t>(std::count(data_.begin() + counted_to_, data_.begin() + pos_, '\n'));
    counted_to_ = pos_;
    record.line = line_ends_ + 1;
    // A record ends at its first line end outside quotes; ReadQuoted moves past a quoted field
    // whole, so line ends inside it do not end the record.
    while (pos_ < data_.size()) {
        if (AtLineEnd()) {
            // LF or CR LF is skipped as one line end.
            pos_ += data_[pos_] == '\r' ? 2 : 1;
            break;
        }
        std::string* out = nullptr;
        // Fields beyond keep_ are still parsed, to advance pos_ and be counted, with `out` null so
        // nothing is stored.
        if (record.count < keep_) {
            // The fields vector is reused across records, so existing strings are overwritten
            // instead of allocated again.
            if (record.fields.size() <= record.count) record.fields.emplace_back();
            out = &record.fields[record.count];
        }
        if (data_[pos_] == '"') {
            ReadQuoted(out);
        } else {
            ReadPlain(out);
        }
        ++record.count;
    }
    // Drops fields left over from a longer earlier record; an empty line gives count 0 and no
    // fields.
    record.fields.resize(std::min(record.count, keep_));
    return true;
}

void CsvRecordReader::ReadPlain(std::string* out) {
    size_t end = pos_;
    while (end < data_.size() && data_[end] != ',' && data_[end] != '\n') ++end;
    size_t stop = end;  // where the next step starts: after a comma, or at the line end
    // A comma at the end of a line is consumed here and the next turn of Next's loop meets the
    // line end, so no empty trailing field is added.
    if (end < data_.size() && data_[end] == ',') {
        stop = end + 1;
    } else if (end < data_.size() && end > pos_ && data_[end - 1] == '\r') {
        --end;  // the CR of CR LF belongs to the line end
        stop = end;
    }
    if (out != nullptr) out->assign(data_.substr(pos_, end - pos_));
    pos_ = stop;
}

void CsvRecordReader::ReadQuoted(std::string* out) {
    const size_t open = pos_;
    const size_t close = ClosingQuote(open);
    if (close != kNone) {
        if (out != nullptr) AssignUnquoted(*out, data_.substr(open + 1, close - open - 1));
        pos_ = close + 1;
        // One character after the closing quote is dropped, normally the comma; at a line end
        // nothing is dropped, so Next can end the record.
        if (pos_ < data_.size() && !AtLineEnd()) ++pos_;
        return;
    }
    // Without a closing quote the field runs to the line end, minus a CR before the LF, and the
    // line end is left for Next.
    size_t end = Find(data_, '\n', open + 1);
    if (end == kNone) end = data_.size();
    pos_ = end;
    if (end > open + 1 && end < data_.size() && data_[end - 1] == '\r') {
        --end;
        pos_ = end;
    }
    if (out != nullptr) AssignUnquoted(*out, data_.substr(open + 1, end - open - 1));
}

size_t CsvRecordReader::ClosingQuote(size_t open) {
    size_t i = open + 1;
    for (;;) {
        // After an unclosed field every later quote is paired, so a search that meets anything
        // but a quote will not find a closing one: stop instead of scanning to the end again.
        if (unclosed_from_ != kNone && i > unclosed_from_ &&
            (i >= data_.size() || data_[i] != '"')) {
            return kNone;
        }
        const size_t q = Find(data_, '"', i);
        if (q == kNone) {
            // Remembers the opening quote whose search ran to the end of the data, for the early
            // stop above.
            unclosed_from_ = open;
            return kNone;
        }
        // A doubled quote is field content; the search resumes after the pair.
        if (q + 1 < data_.size() && data_[q + 1] == '"') {
            i = q + 2;
            continue;
        }
        return q;
    }
}

void AppendCsvField(std::string& out, std::string_view field) {
    // Nothing needs quoting, so the field is appended as it is, and an empty field stays empty.
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(field);
        return;
    }
    out.push_back('"');
    size_t from = 0;
    // Each quote is copied and followed by a second one: a"b becomes "a""b".
    for (size_t q = Find(field, '"', 0); q != kNone; q = Find(field, '"', from)) {
        out.append(field.substr(from, q + 1 - from));
        out.push_back('"');
        from = q + 1;
    }
    out.append(field.substr(from));
    out.push_back('"');
}

}  // namespace kestrel
