/*
 * Turns the zxcvbn estimate into the archive password policy. assess_password_with_context copies
 * the estimator's score, warning and suggestions into a PasswordAssessment, keeping each text next
 * to its identifier, then adds the French label, the length check in characters and the score
 * check. validate_new_password starts from that assessment and checks length, then strength, then
 * equality with the confirmation. It returns the first failure as a PasswordPolicyError, whose
 * display() gives the French message. Only the fields of the failing kind are set; the others stay
 * zero or empty.
 */
#include "password_policy.h"

#include <array>

#include "zxcvbn.h"
#include "zxcvbn_matching.h"

namespace kestrune {
namespace {

// Unicode scalar values, each byte that starts no valid UTF-8 sequence counting as one, as
// the estimator reads the text.
std::size_t character_count(std::string_view password) {
    // Uses the estimator's own counting routine, so the length rule and the estimate see the same
    // characters: "é" twelve times is 24 bytes but 12 characters, and it passes the length rule.
    return zxcvbn::count_code_points(password);
}

}  // namespace

std::string_view score_label(std::uint8_t score) {
    static constexpr std::array<std::string_view, 5> kLabels{"très faible", "faible", "moyen",
                                                             "fort", "très fort"};
    // Scores above 4 are clamped to the last label instead of indexing past the array, so a score
    // of 7 gives "très fort".
    return kLabels[score < kLabels.size() ? score : kLabels.size() - 1];
}

std::string PasswordPolicyError::display() const {
    // Mismatch breaks out to the shared return below, which also serves any kind value outside the
    // three enumerators.
    switch (kind) {
        case Kind::TooShort:
            return "mot de passe trop court : " + std::to_string(length) +
                   " caractère(s), minimum requis " + std::to_string(min_length);
        case Kind::TooWeak:
            // feedback already carries its leading separator or is empty, so it is appended
            // directly: score 2 with no warning ends at "minimum requis 3/4)".
            return "mot de passe trop faible (score " + std::to_string(score) +
                   "/4, minimum requis " + std::to_string(min_score) + "/4)" + feedback;
        case Kind::Mismatch:
            break;
    }
    return "les deux saisies du mot de passe ne correspondent pas";
}

PasswordAssessment assess_password(std::string_view password) {
    return assess_password_with_context(password, {});
}

PasswordAssessment assess_password_with_context(std::string_view password,
                                                const std::vector<std::string>& user_inputs) {
    const zxcvbn::Estimate estimate = zxcvbn::estimate_strength(password, user_inputs);
    PasswordAssessment a;
    // The text and the code are filled together, which keeps the header's rule that both are
    // present or neither is.
    if (estimate.feedback.warning) {
        a.warning = std::string(estimate.feedback.warning->text);
        a.warning_code = std::string(estimate.feedback.warning->code);
    }
    // Texts and codes are pushed in the same loop, so the two vectors stay the same length and
    // index k of one matches index k of the other.
    for (const auto& s : estimate.feedback.suggestions) {
        a.suggestions.emplace_back(s.text);
        a.suggestion_codes.emplace_back(s.code);
    }
    a.score = static_cast<std::uint8_t>(estimate.score);
    a.label = std::string(score_label(a.score));
    // The length check is kept apart from acceptable, which looks only at the score, so
    // validate_new_password can tell which rule failed.
    a.meets_min_length = character_count(password) >= kPasswordMinLength;
    a.acceptable = a.score >= kPasswordMinScore;
    return a;
}

std::expected<PasswordAssessment, PasswordPolicyError> validate_new_password(
    std::string_view password, std::string_view confirmation) {
    // Assessed without user inputs. The order of the checks below decides the single error
    // reported: a short password that also differs from its confirmation is reported as TooShort.
    PasswordAssessment a = assess_password(password);
    if (!a.meets_min_length) {
        return std::unexpected(PasswordPolicyError{.kind = PasswordPolicyError::Kind::TooShort,
                                                   .length = character_count(password),
                                                   .min_length = kPasswordMinLength,
                                                   .score = 0,
                                                   .min_score = 0,
                                                   .feedback = {}});
    }
    if (!a.acceptable) {
        return std::unexpected(PasswordPolicyError{
            .kind = PasswordPolicyError::Kind::TooWeak,
            .length = 0,
            .min_length = 0,
            .score = a.score,
            .min_score = kPasswordMinScore,
            .feedback = a.warning ? std::string(" \u2014 ") + *a.warning : std::string()});
    }
    // Compares bytes exactly, so a confirmation that differs only in letter case is refused.
    if (password != confirmation) {
        return std::unexpected(PasswordPolicyError{.kind = PasswordPolicyError::Kind::Mismatch,
                                                   .length = 0,
                                                   .min_length = 0,
                                                   .score = 0,
                                                   .min_score = 0,
                                                   .feedback = {}});
    }
    // On success the caller gets the same assessment that assess_password returns, with its score,
    // label and feedback for display.
    return a;
}

}  // namespace kestrune
