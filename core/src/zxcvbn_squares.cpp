#include "zxcvbn_squares.h"

#include <algorithm>
#include <cstddef>

#include "secret.h"

namespace kestrune::zxcvbn {
namespace {

// Working copies of pieces of the password.
using Chars = std::vector<char32_t, CleansingAllocator<char32_t>>;

// Above every code point, so that no common prefix runs across it.
constexpr char32_t kSeparator = 0x110000;

// z[k]: length of the longest common prefix of s and s[k..]; z[0] = |s|.
std::vector<std::size_t> z_function(const Chars& s) {
    const std::size_t n = s.size();
    std::vector<std::size_t> z(n, 0);
    if (n == 0) {
        return z;
    }
    z[0] = n;
    std::size_t left = 0;
    std::size_t right = 0;  // s[left, right) is the rightmost known copy of a prefix
    for (std::size_t k = 1; k < n; ++k) {
        std::size_t len = k < right ? std::min(right - k, z[k - left]) : 0;
        while (k + len < n && s[len] == s[k + len]) {
            ++len;
        }
        z[k] = len;
        if (k + len > right) {
            left = k;
            right = k + len;
        }
    }
    return z;
}

using Interval = SquareIndex::Interval;
using Signed = std::ptrdiff_t;

void add_interval(Signed first, Signed last, std::size_t unit, std::vector<Interval>& out) {
    if (first <= last) {
        out.push_back({static_cast<std::size_t>(first), static_cast<std::size_t>(last), unit});
    }
}

// Every square [x, x + 2L) inside text[lo, hi), as intervals of starts per unit length L: those
// of each half, then those that cross the middle (Main and Lorentz's divide and conquer). For
// a crossing square and each L, common extensions forward and backward from the middle bound
// the starts, so each level costs linear time and the recursion is log2 of the length deep.
void find_squares(std::u32string_view text, std::size_t lo, std::size_t hi,
                  std::vector<Interval>& out) {
    if (hi - lo < 2) {
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    find_squares(text, lo, mid, out);
    find_squares(text, mid, hi, out);

    const std::size_t nl = mid - lo;
    const std::size_t nr = hi - mid;
    const auto whole = text.substr(lo, hi - lo);
    const auto left = text.substr(lo, nl);
    const auto right = text.substr(mid, nr);

    Chars scratch(right.begin(), right.end());
    const auto z_right = z_function(scratch);  // [L]: common prefix at mid and mid + L
    scratch.push_back(kSeparator);
    scratch.insert(scratch.end(), whole.begin(), whole.end());
    const auto z_right_whole = z_function(scratch);  // [nr + 1 + p - lo]: at mid and p
    scratch.assign(left.rbegin(), left.rend());
    const auto z_rev_left = z_function(scratch);  // [L]: common suffix up to mid-1, mid-1-L
    scratch.push_back(kSeparator);
    scratch.insert(scratch.end(), whole.rbegin(), whole.rend());
    const auto z_rev_whole = z_function(scratch);  // [nl + 1 + hi-1-p]: up to mid-1 and p

    const auto smid = static_cast<Signed>(mid);
    // Second half starting at or after the middle: text[x, mid) matches the text before
    // mid + L, and text[mid, x + L) the text from mid + L on.
    for (std::size_t unit = 1; unit <= nr; ++unit) {
        const auto forward = static_cast<Signed>(unit < nr ? z_right[unit] : 0);
        const auto backward = static_cast<Signed>(z_rev_whole[nl + 1 + nr - unit]);
        const auto L = static_cast<Signed>(unit);
        add_interval(std::max(smid - backward, smid - L), std::min(smid - 1, smid + forward - L),
                     unit, out);
    }
    // Second half starting before the middle: the copy of the middle, mid - L, splits the
    // first half.
    for (std::size_t unit = 1; unit <= nl; ++unit) {
        const auto forward = static_cast<Signed>(z_right_whole[nr + 1 + nl - unit]);
        const auto backward = static_cast<Signed>(unit < nl ? z_rev_left[unit] : 0);
        const auto L = static_cast<Signed>(unit);
        add_interval(std::max({smid - L - backward, smid - 2 * L + 1, static_cast<Signed>(lo)}),
                     std::min(smid - L - 1, smid + forward - 2 * L), unit, out);
    }
}

}  // namespace

SquareIndex::SquareIndex(std::u32string_view text) {
    std::size_t line = 0;
    while (line < text.size()) {
        std::size_t end = text.find(U'\n', line);
        if (end == std::u32string_view::npos) {
            end = text.size();
        }
        find_squares(text, line, end, intervals_);
        line = end + 1;
    }
    std::sort(intervals_.begin(), intervals_.end(),
              [](const Interval& a, const Interval& b) { return a.first < b.first; });
}

std::optional<SquareAt> SquareIndex::next_from(std::size_t from) {
    const auto expired = [&from](const Interval& v) { return v.last < from; };
    while (true) {
        for (; next_interval_ < intervals_.size() && intervals_[next_interval_].first <= from;
             ++next_interval_) {
            if (expired(intervals_[next_interval_])) {
                continue;
            }
            shortest_heap_.push_back(intervals_[next_interval_]);
            std::push_heap(shortest_heap_.begin(), shortest_heap_.end(), ByShortest{});
            longest_heap_.push_back(intervals_[next_interval_]);
            std::push_heap(longest_heap_.begin(), longest_heap_.end(), ByLongest{});
        }
        while (!shortest_heap_.empty() && expired(shortest_heap_.front())) {
            std::pop_heap(shortest_heap_.begin(), shortest_heap_.end(), ByShortest{});
            shortest_heap_.pop_back();
        }
        while (!longest_heap_.empty() && expired(longest_heap_.front())) {
            std::pop_heap(longest_heap_.begin(), longest_heap_.end(), ByLongest{});
            longest_heap_.pop_back();
        }
        // Both heaps hold the same intervals, so the live ones are the same.
        if (!shortest_heap_.empty()) {
            return SquareAt{from, shortest_heap_.front().unit, longest_heap_.front().unit};
        }
        if (next_interval_ == intervals_.size()) {
            return std::nullopt;
        }
        from = intervals_[next_interval_].first;
    }
}

std::size_t primitive_root_length(std::u32string_view text) {
    const std::size_t n = text.size();
    if (n == 0) {
        return 0;
    }
    // Prefix function: border[k] is the longest proper border of text[0, k].
    std::vector<std::size_t> border(n, 0);
    for (std::size_t k = 1; k < n; ++k) {
        std::size_t b = border[k - 1];
        while (b > 0 && text[k] != text[b]) {
            b = border[b - 1];
        }
        border[k] = text[k] == text[b] ? b + 1 : 0;
    }
    const std::size_t period = n - border[n - 1];
    return n % period == 0 ? period : n;
}

}  // namespace kestrune::zxcvbn
