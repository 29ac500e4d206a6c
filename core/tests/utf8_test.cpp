#include "utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune::utf8 {
namespace {

// The edges of strict UTF-8: each sequence alone, valid or not, and what one step reads of it.
TEST(Utf8, StepsAtTheEdgesOfEachSequenceLength) {
    struct Case {
        std::string bytes;
        std::size_t length;   // 0: no valid sequence starts here
        char32_t code_point;  // when valid
        std::size_t invalid;  // when not: bytes one replacement stands for
    };
    const Case cases[] = {
        {"\x7F", 1, 0x7F, 0},
        {"\xC2\x80", 2, 0x80, 0},
        {"\xDF\xBF", 2, 0x7FF, 0},
        {"\xE0\xA0\x80", 3, 0x800, 0},
        {"\xED\x9F\xBF", 3, 0xD7FF, 0},
        {"\xEE\x80\x80", 3, 0xE000, 0},
        {"\xF0\x90\x80\x80", 4, 0x10000, 0},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, 0},
        {"\x80", 0, 0, 1},              // a lone continuation byte
        {"\xC0\xAF", 0, 0, 1},          // overlong "/"
        {"\xC1\xBF", 0, 0, 1},          // overlong
        {"\xE0\x9F\xBF", 0, 0, 1},      // overlong three-byte form
        {"\xED\xA0\x80", 0, 0, 1},      // a surrogate
        {"\xF0\x8F\xBF\xBF", 0, 0, 1},  // overlong four-byte form
        {"\xF4\x90\x80\x80", 0, 0, 1},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0, 1},  // no such lead byte
        {"\xE2\x82", 0, 0, 2},          // cut short
        {"\xF0\x9F\x98", 0, 0, 3},      // cut short
        {"\xF0\x9F\x98"
         "a",
         0, 0, 3},  // broken by an ASCII byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const Step step = step_at(c.bytes, 0);
        EXPECT_EQ(step.length, c.length);
        EXPECT_EQ(is_valid(c.bytes), c.length == c.bytes.size());
        if (c.length != 0) {
            EXPECT_EQ(step.code_point, c.code_point);
        } else {
            EXPECT_EQ(step.invalid, c.invalid);
        }
    }
}

// Long texts are read a word at a time while they are ASCII: a sequence is judged alike at any
// offset in one, across word boundaries and at its end.
TEST(Utf8, LongTextIsJudgedAlikeWhereverItsSequencesLie) {
    const std::pair<std::string, bool> cases[] = {
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\x80", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF0\x9F\x98", false},
        {"\xE2\x82\xAC\xFF", false},
        {"\x7F", true},
    };
    for (const auto& [bytes, valid] : cases) {
        for (std::size_t before = 0; before <= 24; ++before) {
            for (std::size_t after : {0, 1, 7, 16, 17}) {
                const std::string text = std::string(before, 'a') + bytes + std::string(after, 'b');
                SCOPED_TRACE(testing::PrintToString(text));
                EXPECT_EQ(is_valid(text), valid);
            }
        }
    }
}

TEST(Utf8, ReplacementsKeepValidTextAndMarkEachInvalidPart) {
    EXPECT_EQ(with_replacements("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(with_replacements(""), "");
    EXPECT_EQ(with_replacements("\xF0\x9F\x98"
                                "a\xFF\xC3\xA9"),
              "\xEF\xBF\xBD"
              "a\xEF\xBF\xBD\xC3\xA9");
    EXPECT_TRUE(is_valid(with_replacements("\xED\xA0\x80\xF4\x90\x80\x80\xC0")));
}

}  // namespace
}  // namespace kestrune::utf8
