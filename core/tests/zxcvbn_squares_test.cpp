// The repeat matcher's square index against a direct search, on texts small enough to try
// every start and every unit.
#include "zxcvbn_squares.h"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::zxcvbn {
namespace {

// True when the unit characters at start repeat at once and contain no line break; since both
// halves are equal, a break in either rules the square out, so "a\na\n" from 0 with unit 2 is
// false.
bool is_square(std::u32string_view text, std::size_t start, std::size_t unit) {
    if (start + 2 * unit > text.size()) {
        return false;
    }
    const auto first = text.substr(start, unit);
    return first.find(U'\n') == std::u32string_view::npos &&
           first == text.substr(start + unit, unit);
}

// Tries each start from `from` onward and, at each, every unit whose two copies fit, keeping the
// first and last that match; the first start with any square wins, so "aabab" from 0 gives start 0
// with units 1 and 1.
std::optional<SquareAt> direct_next(std::u32string_view text, std::size_t from) {
    for (std::size_t s = from; s < text.size(); ++s) {
        SquareAt found{s, 0, 0};
        for (std::size_t unit = 1; s + 2 * unit <= text.size(); ++unit) {
            if (is_square(text, s, unit)) {
                // Units rise, so the first match found stays the shortest.
                found.shortest_unit = found.shortest_unit == 0 ? unit : found.shortest_unit;
                found.longest_unit = unit;
            }
        }
        if (found.shortest_unit != 0) {
            return found;
        }
    }
    return std::nullopt;
}

// The alphabets are ASCII, so narrowing each character is exact; line breaks are shown escaped to
// keep the trace on one line.
std::string show(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        out += c == U'\n' ? std::string("\\n") : std::string(1, static_cast<char>(c));
    }
    return out;
}

// Small alphabets give many squares, of every length and overlapping; line breaks cut them.
TEST(ZxcvbnSquares, NextSquareMatchesADirectSearch) {
    std::mt19937 rng(7);
    for (const std::u32string alphabet : {U"a", U"ab", U"abc", U"ab\n", U"aab\n"}) {
        for (int trial = 0; trial < 400; ++trial) {
            // Lengths run from 0 to 47, so empty and one-character texts are tried too.
            std::u32string text(rng() % 48, U'a');
            for (auto& c : text) {
                c = alphabet[rng() % alphabet.size()];
            }
            SCOPED_TRACE("text \"" + show(text) + "\"");
            SquareIndex index(text);
            std::size_t from = 0;
            while (true) {
                const auto expected = direct_next(text, from);
                const auto found = index.next_from(from);
                ASSERT_EQ(found.has_value(), expected.has_value()) << "from " << from;
                if (!expected) {
                    break;
                }
                EXPECT_EQ(found->start, expected->start) << "from " << from;
                EXPECT_EQ(found->shortest_unit, expected->shortest_unit) << "from " << from;
                EXPECT_EQ(found->longest_unit, expected->longest_unit) << "from " << from;
                // Moving 1 to 3 places past the start found queries the index again from inside
                // squares it just reported.
                from = expected->start + 1 + rng() % 3;
            }
        }
    }
}

TEST(ZxcvbnSquares, PrimitiveRootLength) {
    const struct {
        std::u32string text;
        std::size_t root;
    } cases[] = {
        {U"", 0},      {U"a", 1},         {U"aaaa", 1},   {U"abab", 2},
        {U"abcab", 5}, {U"abaaba", 3},    {U"aabaab", 3}, {U"abababab", 2},
        {U"abaab", 5}, {U"abcabcabc", 3}, {U"aab", 3},
    };
    for (const auto& c : cases) {
        // Each expected root is the shortest repeated unit that tiles the whole text, so "abaaba"
        // gives 3 and "abaab" gives its full length, 5.
        EXPECT_EQ(primitive_root_length(c.text), c.root) << show(c.text);
    }
}

}  // namespace
}  // namespace kestrune::zxcvbn
