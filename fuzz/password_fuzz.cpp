// Any bytes as a password, the bytes after the first NUL as user inputs separated by NULs:
// the assessment is well formed and validation agrees with it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "password_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view password = bytes.substr(0, bytes.find('\0'));
    std::vector<std::string> inputs;
    for (std::size_t at = password.size(); at < bytes.size();) {
        const std::size_t next = std::min(bytes.find('\0', at + 1), bytes.size());
        inputs.emplace_back(bytes.substr(at + 1, next - at - 1));
        at = next;
    }
    const auto a = kestrune::assess_password_with_context(password, inputs);
    const bool well_formed = a.score <= 4 && a.label == kestrune::score_label(a.score) &&
                             a.acceptable == (a.score >= kestrune::kPasswordMinScore) &&
                             a.warning.has_value() == a.warning_code.has_value() &&
                             a.suggestions.size() == a.suggestion_codes.size();
    if (!well_formed) {
        std::abort();
    }
    const auto v = kestrune::validate_new_password(password, password);
    const auto plain = kestrune::assess_password(password);
    if (v.has_value() != (plain.meets_min_length && plain.acceptable)) {
        std::abort();
    }
    return 0;
}
