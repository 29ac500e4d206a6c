/*
 * Checks the password policy on fixed inputs. Length must be counted in characters and reported in
 * the TooShort error. Long weak passwords must be refused, with the estimator's warning appended
 * when it gives one. The rules must apply in the order length, strength, confirmation, and an
 * accepted password must return its plain assessment. Labels must follow the score, and warning
 * and suggestion texts must come paired with their identifiers.
 */
#include "password_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Fifteen characters mixing cases, digits and symbols, which the estimator scores 4. It is used
// wherever a password must pass both length and strength so that the later rules can be reached.
constexpr const char* kStrong = "Xk9#mQ2!vLp7@Rw";

// Concatenates count copies of unit as bytes, so with a multibyte unit the byte length grows
// faster than the character count; the length test relies on that.
std::string repeated(std::string_view unit, int count) {
    std::string s;
    for (int k = 0; k < count; ++k) {
        s += unit;
    }
    return s;
}

TEST(PasswordPolicy, LengthCountsCharactersNotBytes) {
    struct Case {
        std::string password;
        bool meets;
        std::size_t length;  // as reported when too short
    };
    // Boundaries on both sides of 12. Eleven "é" are 22 bytes but only 11 characters, so they are
    // still too short. Eleven padlock emoji are 44 bytes and still too short. The empty password
    // reports length 0.
    const std::vector<Case> cases{
        {"", false, 0},
        {repeated("é", 11), false, 11},
        {repeated("é", 12), true, 0},
        {repeated("🔒", 11), false, 11},
        {"abcdefghijk", false, 11},
        {"abcdefghijkl", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(assess_password(c.password).meets_min_length, c.meets);
        // The confirmation equals the password, so length and strength are the only rules that can
        // fail here.
        const auto result = validate_new_password(c.password, c.password);
        ASSERT_FALSE(result.has_value());
        if (c.meets) {
            // Long enough, but a repeat or a sequence: refused for its strength instead.
            EXPECT_EQ(result.error().kind, PasswordPolicyError::Kind::TooWeak);
            continue;
        }
        // Besides kind and length, only min_length is set. The score fields stay zero and feedback
        // stays empty, and the defaulted equality compares them all field by field.
        EXPECT_EQ(result.error(), (PasswordPolicyError{.kind = PasswordPolicyError::Kind::TooShort,
                                                       .length = c.length,
                                                       .min_length = 12,
                                                       .score = 0,
                                                       .min_score = 0,
                                                       .feedback = {}}));
        EXPECT_EQ(result.error().display(),
                  "mot de passe trop court : " + std::to_string(c.length) +
                      " caractère(s), minimum requis 12");
    }
}

TEST(PasswordPolicy, WeakLongPasswordIsRefusedWithTheWarningWhenThereIsOne) {
    // Both of score 2; the reference estimator warns about the first only.
    const auto with_warning = validate_new_password("Baseball2024!", "Baseball2024!");
    ASSERT_FALSE(with_warning.has_value());
    EXPECT_EQ(with_warning.error().kind, PasswordPolicyError::Kind::TooWeak);
    // The French sentence comes first; the estimator's English warning follows after a spaced em
    // dash.
    EXPECT_EQ(
        with_warning.error().display(),
        "mot de passe trop faible (score 2/4, minimum requis 3/4) \u2014 This is similar to a "
        "commonly used password.");

    const auto without_warning = validate_new_password("correcthorse", "correcthorse");
    ASSERT_FALSE(without_warning.has_value());
    EXPECT_EQ(without_warning.error().score, 2);
    // With no warning, feedback stays empty and the message ends at the closing parenthesis.
    EXPECT_EQ(without_warning.error().feedback, "");
    EXPECT_EQ(without_warning.error().display(),
              "mot de passe trop faible (score 2/4, minimum requis 3/4)");
}

TEST(PasswordPolicy, RulesApplyInOrderLengthStrengthConfirmation) {
    struct Case {
        const char* password;
        const char* confirmation;
        PasswordPolicyError::Kind kind;
    };
    // Each case breaks more than one rule, so only the first in order may be reported: "short" and
    // the sixteen "a" also differ from their confirmations. The strong password differs from its
    // confirmation only in case, or from an empty one, so only the exact comparison refuses it.
    const std::vector<Case> cases{
        {"short", "other", PasswordPolicyError::Kind::TooShort},
        {"aaaaaaaaaaaaaaaa", "different", PasswordPolicyError::Kind::TooWeak},
        {kStrong, "xk9#mq2!vlp7@rw", PasswordPolicyError::Kind::Mismatch},
        {kStrong, "", PasswordPolicyError::Kind::Mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const auto result = validate_new_password(c.password, c.confirmation);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
    }
    EXPECT_EQ(validate_new_password(kStrong, "xk9#mq2!vlp7@rw").error().display(),
              "les deux saisies du mot de passe ne correspondent pas");
}

TEST(PasswordPolicy, AcceptedPasswordReturnsItsAssessment) {
    const auto result = validate_new_password(kStrong, kStrong);
    ASSERT_TRUE(result.has_value());
    // The success value equals a fresh assess_password of the same text, compared field by field
    // by the defaulted operator==.
    EXPECT_EQ(*result, assess_password(kStrong));
    EXPECT_EQ(result->score, 4);
    EXPECT_EQ(result->label, "très fort");
    EXPECT_TRUE(result->acceptable);
    EXPECT_TRUE(result->meets_min_length);
    EXPECT_FALSE(result->warning.has_value());
    EXPECT_TRUE(result->suggestions.empty());
}

TEST(PasswordPolicy, LabelsFollowTheScore) {
    const std::vector<std::string_view> labels{"très faible", "faible", "moyen", "fort",
                                               "très fort"};
    // Covers scores 0 to 4, one label each, in order.
    for (std::uint8_t score = 0; score < labels.size(); ++score) {
        EXPECT_EQ(score_label(score), labels[score]);
    }
    // A top-ranked common password scores 0, below the minimum of 3, so it is not acceptable.
    const auto weakest = assess_password("password");
    EXPECT_EQ(weakest.score, 0);
    EXPECT_EQ(weakest.label, "très faible");
    EXPECT_FALSE(weakest.acceptable);
}

TEST(PasswordPolicy, FeedbackTextsAndIdentifiersComeInPairs) {
    struct Case {
        const char* password;
        std::vector<std::string> inputs;
        std::optional<std::string> warning_code;
        std::vector<std::string> suggestion_codes;
    };
    // Each case pins the warning code, or its absence, and the suggestion codes in order. The
    // empty password gets two suggestions and no warning.
    const std::vector<Case> cases{
        {"password", {}, "top_10_password", {"add_another_word"}},
        {"P@ssw0rd",
         {},
         "similar_to_common_password",
         {"add_another_word", "capitalization_little_help", "predictable_substitutions"}},
        {"qwertyuiop[]", {}, "straight_row", {"add_another_word", "longer_keyboard_pattern"}},
        {"abcabcabc", {}, "repeated_pattern", {"add_another_word", "avoid_repetition"}},
        {"11/22/1988", {}, "date", {"add_another_word", "avoid_associated_dates"}},
        {"correcthorse", {}, std::nullopt, {"add_another_word"}},
        {"", {}, std::nullopt, {"use_few_words", "no_need_for_mixed_chars"}},
        {"kestrunechiffre", {"Kestrune", "chiffre"}, std::nullopt, {"add_another_word"}},
        {kStrong, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const auto a = assess_password_with_context(c.password, c.inputs);
        EXPECT_EQ(a.warning_code, c.warning_code);
        // Whatever the case, a warning text and its code are present together or absent together.
        EXPECT_EQ(a.warning.has_value(), a.warning_code.has_value());
        EXPECT_EQ(a.suggestion_codes, c.suggestion_codes);
        EXPECT_EQ(a.suggestions.size(), a.suggestion_codes.size());
    }
    // The user inputs are words the attacker knows.
    EXPECT_EQ(assess_password_with_context("kestrunechiffre", {"Kestrune", "chiffre"}).score, 1);
    // Without inputs the same text scores 4, so the drop to 1 above comes from the inputs alone.
    EXPECT_EQ(assess_password("kestrunechiffre").score, 4);
}

}  // namespace
}  // namespace kestrune
