// Whether a new password is good enough to protect an archive, and its strength for display:
// the zxcvbn-method estimate plus a minimum length and a minimum score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Characters are Unicode scalar values, not bytes.
inline constexpr std::size_t kPasswordMinLength = 12;
inline constexpr std::uint8_t kPasswordMinScore = 3;

struct PasswordAssessment {
    // The estimator's English sentences and, at the same positions, their identifiers.
    std::vector<std::string> suggestions;
    std::vector<std::string> suggestion_codes;
    // Present together or not at all.
    std::optional<std::string> warning;
    std::optional<std::string> warning_code;
    std::string label;
    bool meets_min_length = false;
    bool acceptable = false;
    std::uint8_t score = 0;
    bool operator==(const PasswordAssessment&) const = default;
};

struct PasswordPolicyError {
    enum class Kind { TooShort, TooWeak, Mismatch };
    Kind kind;
    // TooShort.
    std::size_t length = 0;
    std::size_t min_length = 0;
    // TooWeak; feedback is empty or " — " followed by the estimator's warning.
    std::uint8_t score = 0;
    std::uint8_t min_score = 0;
    std::string feedback;

    std::string display() const;
    bool operator==(const PasswordPolicyError&) const = default;
};

// French label of a score from 0 to 4.
std::string_view score_label(std::uint8_t score);

PasswordAssessment assess_password(std::string_view password);
// `user_inputs` are words an attacker is assumed to know (names tied to the user…).
PasswordAssessment assess_password_with_context(std::string_view password,
                                                const std::vector<std::string>& user_inputs);
std::expected<PasswordAssessment, PasswordPolicyError> validate_new_password(
    std::string_view password, std::string_view confirmation);

}  // namespace kestrune
