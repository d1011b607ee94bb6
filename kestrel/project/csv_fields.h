#pragma once
// Fields of CSV text as the point-table files use them. Reading follows the rules the Windows
// program reads with, so its files and ours split the same way:
// - a field that starts with a double quote runs to the next quote that is not doubled ("" inside
//   stands for one quote), and the one character after the closing quote is skipped;
// - any other field runs to the next comma or the line end, and the comma is skipped;
// - an empty line has no fields, and a comma at the very end of a line adds no empty field.
// Lines end in LF or CR LF. A quoted field may hold line ends (a spreadsheet writes a text with a
// line break that way); a quote that is never closed makes the field run to the end of its line,
// as a reader that splits lines first would take it. Every step is bounded: the reader passes
// over each byte a fixed number of times whatever the input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct CsvRecord {
    std::vector<std::string> fields;  // the first fields, up to what the reader keeps
    size_t count = 0;                 // how many fields the record has in all
    size_t line = 0;                  // the line of the data it starts on, from 1
};

class CsvRecordReader {
  public:
    // Reads `data` (which the caller keeps alive), keeping at most `keep_fields` fields of a
    // record.
    CsvRecordReader(std::string_view data, size_t keep_fields);

    // The next record; false when the data is used up.
    bool Next(CsvRecord& record);

  private:
    bool AtLineEnd() const;
    void ReadQuoted(std::string* out);
    void ReadPlain(std::string* out);
    size_t ClosingQuote(size_t open);

    std::string_view data_;
    size_t keep_;
    size_t pos_ = 0;
    // Line ends counted so far: those before `counted_to_`.
    size_t line_ends_ = 0;
    size_t counted_to_ = 0;
    // Set once a quoted field found no closing quote: every quote after this opening quote then
    // belongs to a doubled pair, which lets later searches stop at their own run of quotes.
    size_t unclosed_from_ = std::string_view::npos;
};

// Appends `field` as one CSV field: in quotes, with its quotes doubled, when it holds a comma, a
// quote, a carriage return or a line feed; as it is otherwise.
void AppendCsvField(std::string& out, std::string_view field);

}  // namespace kestrel
