/*
 * Builds the texts a batch step writes down a column of cells. CBatchSeries decides once, at
 * construction, whether to copy the start text, count it as a whole number, or count on in its
 * trailing number. Next() then adds the signed step to a running value for each further row.
 * SplitTrailingNumber and JoinNumberedText take a name apart and put it back together, keeping its
 * zero padding.
 */
#include "kestrel/ui/views/batch_fill.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// An interval from the dialog is a finite number; kept far from the int64 edge so the running
// value cannot overflow over any number of rows a page can hold.
constexpr double kMaxInterval = 1e12;

// Callers pass only digits, at most kMaxNumberDigits of them, so 18 nines still fit in int64; an
// empty view gives 0.
int64_t ReadDigits(std::string_view digits) {
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

bool AllDigits(std::string_view text) {
    return !text.empty() && text.size() <= static_cast<size_t>(kMaxNumberDigits) &&
           std::all_of(text.begin(), text.end(), IsDigit);
}

NumberedText SplitTrailingNumber(std::string_view text) {
    size_t start = text.size();
    // Walks back over at most kMaxNumberDigits digits: "Tag007" gives prefix "Tag", 3 digits,
    // number 7, while a longer digit run leaves its leading digits in the prefix.
    while (start > 0 && IsDigit(text[start - 1]) &&
           text.size() - start < static_cast<size_t>(kMaxNumberDigits)) {
        --start;
    }
    NumberedText parts;
    parts.prefix = std::string(text.substr(0, start));
    parts.digits = static_cast<int>(text.size() - start);
    parts.number = ReadDigits(text.substr(start));
    return parts;
}

std::string JoinNumberedText(const NumberedText& parts, int64_t number) {
    std::string digits = std::to_string(number);
    // From "Tag007", number 8 gives "Tag008" and 1000 gives "Tag1000": padding only lengthens, it
    // never cuts.
    if (number >= 0 && static_cast<int>(digits.size()) < parts.digits) {
        digits.insert(0, static_cast<size_t>(parts.digits) - digits.size(), '0');
    }
    return parts.prefix + digits;
}

CBatchSeries::CBatchSeries(std::string start, int mode, double interval, bool split_text)
    : start_(std::move(start)) {
    // kStepSame or any other mode keeps the kCopy form, so Next() repeats the start text on every
    // row.
    if (mode != kStepIncrease && mode != kStepDecrease) return;
    const int64_t sign = mode == kStepIncrease ? 1 : -1;
    if (AllDigits(start_)) {
        // The interval counts in whole steps, truncated toward zero.
        const double whole = std::isfinite(interval)
                                 ? std::clamp(std::trunc(interval), -kMaxInterval, kMaxInterval)
                                 : 0.0;
        form_ = Form::kNumber;
        // For example, interval 2.7 with kStepDecrease gives step -2, so a start of "10" continues
        // as "8", "6", and so on.
        step_ = sign * static_cast<int64_t>(whole);
        value_ = ReadDigits(start_);
    } else if (split_text) {
        form_ = Form::kSplit;
        split_ = SplitTrailingNumber(start_);
        // The split form always counts by one; the interval is not used.
        step_ = sign;
        value_ = split_.number;
    }
}

std::string CBatchSeries::Next() {
    switch (form_) {
        case Form::kNumber:
            value_ += step_;
            return std::to_string(value_);
        case Form::kSplit:
            value_ += step_;
            return JoinNumberedText(split_, value_);
        case Form::kCopy:
            break;
    }
    return start_;
}

}  // namespace kestrel
