#include "utf8.h"

namespace kestrune::utf8 {

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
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
            i += step.invalid;
            continue;
        }
        out.append(text, i, step.length);
        i += step.length;
    }
    return out;
}

}  // namespace kestrune::utf8
