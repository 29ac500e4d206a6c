// Squares of a text (a unit followed at once by a copy of itself, "abcabc"), found for the
// repeat matcher of the strength estimator without backtracking, in O(n log n) for a text of n
// code points. Units never hold a line break, as for a regular expression's ".".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune::zxcvbn {

struct SquareAt {
    std::size_t start = 0;
    std::size_t shortest_unit = 0;
    std::size_t longest_unit = 0;
};

class SquareIndex {
  public:
    explicit SquareIndex(std::u32string_view text);

    // The first position at or after `from` where a square starts, with the shortest and the
    // longest unit of the squares that start there. Calls must come with `from` never
    // decreasing: the index forgets what lies before.
    std::optional<SquareAt> next_from(std::size_t from);

    // Start positions [first, last] that all begin a square of one unit length.
    struct Interval {
        std::size_t first;
        std::size_t last;
        std::size_t unit;
    };

  private:
    struct ByShortest {
        bool operator()(const Interval& a, const Interval& b) const { return a.unit > b.unit; }
    };
    struct ByLongest {
        bool operator()(const Interval& a, const Interval& b) const { return a.unit < b.unit; }
    };

    std::vector<Interval> intervals_;  // by first position
    std::size_t next_interval_ = 0;
    std::vector<Interval> shortest_heap_;
    std::vector<Interval> longest_heap_;
};

// Length of the shortest unit of which `text` is a whole number of copies (its own length
// when there is none shorter).
std::size_t primitive_root_length(std::u32string_view text);

}  // namespace kestrune::zxcvbn
