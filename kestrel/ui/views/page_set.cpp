/*
 * Cuts a tag list into pages of borrowed pointers and keeps a cursor on one page. A new page size
 * takes effect only at the next Build, which recuts the list and returns to the first page; Go
 * then moves the cursor only within the pages built.
 */
#include "kestrel/ui/views/page_set.h"

#include <algorithm>

#include "common/format.h"
#include "kestrel/tagdb/base_model.h"

namespace kestrel {

CPageSet::CPageSet(int page_size)
    : page_size_(std::clamp(page_size, kMinPageSize, kMaxPageSize)), pages_(1) {}

bool CPageSet::SetPageSize(int size) {
    if (!PageSizeValid(size)) return false;
    page_size_ = size;
    return true;
}

void CPageSet::Build(const std::vector<std::unique_ptr<IBaseTag>>& tags) {
    pages_.clear();
    const size_t size = static_cast<size_t>(page_size_);
    pages_.reserve(tags.size() / size + 1);
    for (size_t start = 0; start < tags.size(); start += size) {
        const size_t end = std::min(tags.size(), start + size);
        auto& page = pages_.emplace_back();
        page.reserve(end - start);
        for (size_t i = start; i < end; ++i) page.push_back(tags[i].get());
    }
    // No tags still leave one empty page, so the last index in Go is 0, never -1.
    if (pages_.empty()) pages_.emplace_back();
    current_ = 0;
}

void CPageSet::Go(int command, int index) {
    const int last = PageCount() - 1;
    switch (command) {
        case kPageFirst:
            current_ = 0;
            break;
        case kPagePrev:
            current_ = std::max(0, current_ - 1);
            break;
        case kPageNext:
            current_ = std::min(last, current_ + 1);
            break;
        case kPageLast:
            current_ = last;
            break;
        case kPageJump:
            current_ = std::clamp(index, 0, last);
            break;
        default:
            break;
    }
}

std::string CPageSet::PositionText() const {
    return FormatText("%d / %d", current_ + 1, PageCount());
}

}  // namespace kestrel
