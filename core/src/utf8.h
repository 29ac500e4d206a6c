// Strict UTF-8, the one reading of names and texts everywhere: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::utf8 {

// What starts at text[i]: a valid sequence of `length` bytes encoding `code_point`, or none
// (`length` 0), and then `invalid` is the length of the longest start of a sequence there
// (at least 1), the part that one replacement character stands for.
struct Step {
    char32_t code_point = 0;
    std::size_t length = 0;
    std::size_t invalid = 0;
};

inline Step step_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return Step{.code_point = b0, .length = 1};
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t c = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return Step{.invalid = 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= text.size()) {
            return Step{.invalid = k};
        }
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            return Step{.invalid = k};
        }
        c = (c << 6) | (b & 0x3F);
    }
    return Step{.code_point = c, .length = need + 1};
}

bool is_valid(std::string_view text);

// Appends the UTF-8 encoding of a code point.
void append(std::string& out, char32_t code_point);

// `text` with each invalid part replaced by U+FFFD: what can be shown of any byte string.
std::string with_replacements(std::string_view text);

}  // namespace kestrune::utf8
