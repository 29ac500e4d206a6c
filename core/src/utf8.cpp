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
