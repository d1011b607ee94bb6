#pragma once
// The texts a batch step writes down a column of selected cells, and the splitting of a name into
// a prefix and its trailing number that batch steps and pasted tags share. No widgets here.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

enum BatchStepMode : int {
    kStepSame = 0,      // "相同"
    kStepIncrease = 1,  // "递增"
    kStepDecrease = 2,  // "递减"
};

// The most trailing digits read as the number; more stay in the prefix, so adding one can
// never overflow.
constexpr int kMaxNumberDigits = 18;

struct NumberedText {
    std::string prefix;  // everything before the trailing digits
    int64_t number = 0;  // the trailing digits (0 when there are none)
    int digits = 0;      // how many trailing digits there were
};
NumberedText SplitTrailingNumber(std::string_view text);
// prefix + number in decimal, padded on the left with "0" to `digits` (a negative number is
// written without padding).
std::string JoinNumberedText(const NumberedText& parts, int64_t number);
// Non-empty, only decimal digits, and short enough to be read as one number.
bool AllDigits(std::string_view text);

// One column of a batch step: the top cell's text is the start, Next() gives the text of each
// further row in turn.
class CBatchSeries {
  public:
    // `split_text` is true for the columns whose texts are names ("名称", "描述", "ItemID"): a
    // start text that is not all digits counts on in its trailing number there.
    CBatchSeries(std::string start, int mode, double interval, bool split_text);
    std::string Next();

  private:
    enum class Form { kCopy, kNumber, kSplit };
    std::string start_;
    Form form_ = Form::kCopy;
    int64_t step_ = 0;  // signed amount per row
    int64_t value_ = 0;
    NumberedText split_;
};

}  // namespace kestrel
