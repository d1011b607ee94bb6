#pragma once
// CPageSet: a group's tags cut into pages of a chosen size, so a view shows one page of a group
// that may hold many thousands of tags. There is always at least one page.
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

class IBaseTag;

// The paging buttons of the bottom bar (their numbers are the buttons' ids).
enum PageCommand : int {
    kPageFirst = 2030,  // "首页"
    kPagePrev = 2031,   // "上一页"
    kPageNext = 2032,   // "下一页"
    kPageLast = 2033,   // "尾页"
    kPageJump = 2034,   // "跳转" with a page index
    kPageApply = 2035,  // "应用": take the page size from the field
};

class CPageSet {
  public:
    static constexpr int kMinPageSize = 30;
    static constexpr int kMaxPageSize = 10000;

    explicit CPageSet(int page_size);

    static bool PageSizeValid(long long size) {
        return size >= kMinPageSize && size <= kMaxPageSize;
    }
    // False (and nothing changes) for a size outside 30..10000.
    bool SetPageSize(int size);
    int PageSize() const { return page_size_; }

    // Cuts `tags` into pages in order; the first page becomes the current one.
    void Build(const std::vector<std::unique_ptr<IBaseTag>>& tags);
    // First, previous, next, last, or the page `index` (clamped to the pages there are).
    void Go(int command, int index = 0);

    int PageCount() const { return static_cast<int>(pages_.size()); }
    int Current() const { return current_; }
    const std::vector<IBaseTag*>& CurrentPage() const { return pages_[current_]; }
    // A tag added after the pages were built joins the page on show until the next build.
    void AppendToCurrent(IBaseTag* tag) { pages_[current_].push_back(tag); }
    bool OnFirst() const { return current_ == 0; }
    bool OnLast() const { return current_ == PageCount() - 1; }
    // "%d / %d": the current page's number and the page count.
    std::string PositionText() const;

  private:
    int page_size_;
    int current_ = 0;
    std::vector<std::vector<IBaseTag*>> pages_;
};

}  // namespace kestrel
