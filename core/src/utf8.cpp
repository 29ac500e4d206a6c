/*
 * Checks strict UTF-8, encodes code points into it, and makes a displayable copy of any bytes.
 * Both scans walk the text with `step_at` from the header, one sequence at a time, and take
 * `length` 0 as invalid.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace kestrune::utf8 {

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Names are mostly ASCII, and deep ones long: 16 bytes at a time while they are.
        std::uint64_t words[2];
        if (i + sizeof words <= text.size()) {
            std::memcpy(words, text.data() + i, sizeof words);
            // Each byte's top bit is masked in: when none is set, all 16 bytes are ASCII and skip
            // the per-sequence check.
            if (((words[0] | words[1]) & 0x8080808080808080u) == 0) {
                i += sizeof words;
                continue;
            }
        }
        const Step step = step_at(text, i);
        if (step.length == 0) {
            return false;
        }
        i += step.length;
    }
    return true;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // For example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string with_replacements(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Step step = step_at(text, i);
        if (step.length == 0) {
            out += "\xEF\xBF\xBD";
            // `invalid` is at least 1, so the loop always advances: E2 82 then 'A' gives one
            // U+FFFD for the two bytes and keeps the 'A'.
            i += step.invalid;
            continue;
        }
        out.append(text, i, step.length);
        i += step.length;
    }
    return out;
}

}  // namespace kestrune::utf8
