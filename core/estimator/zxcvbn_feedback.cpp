/*
 * Turns the match sequence that scored a password into one optional warning and an ordered list of
 * suggestions, each a Message built from a key and an English text. feedback_for picks the longest
 * match and passes it to match_feedback. match_feedback chooses the messages by pattern and hands
 * dictionary matches to dictionary_feedback, which also looks at the matched slice of the password
 * for capitalisation, reversal and l33t hints. all_warnings and all_suggestions list the message
 * constants in declaration order.
 */
#include "zxcvbn_feedback.h"

#include <algorithm>

namespace kestrune::zxcvbn {
namespace {

// Warnings.
constexpr Message kStraightRow{"straight_row", "Straight rows of keys are easy to guess."};
constexpr Message kShortKeyboardPattern{"short_keyboard_pattern",
                                        "Short keyboard patterns are easy to guess."};
constexpr Message kRepeatedCharacter{"repeated_character",
                                     "Repeats like \"aaa\" are easy to guess."};
constexpr Message kRepeatedPattern{
    "repeated_pattern",
    "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\"."};
constexpr Message kSequence{"sequence", "Sequences like \"abc\" or \"6543\" are easy to guess."};
constexpr Message kRecentYear{"recent_year", "Recent years are easy to guess."};
constexpr Message kDate{"date", "Dates are often easy to guess."};
constexpr Message kTop10Password{"top_10_password", "This is a top-10 common password."};
constexpr Message kTop100Password{"top_100_password", "This is a top-100 common password."};
constexpr Message kVeryCommonPassword{"very_common_password", "This is a very common password."};
constexpr Message kSimilarToCommonPassword{"similar_to_common_password",
                                           "This is similar to a commonly used password."};
constexpr Message kNameByItself{"name_by_itself",
                                "Names and surnames by themselves are easy to guess."};
constexpr Message kCommonName{"common_name", "Common names and surnames are easy to guess."};

// Suggestions.
constexpr Message kUseFewWords{"use_few_words", "Use a few words, avoid common phrases."};
constexpr Message kNoNeedForMixedChars{"no_need_for_mixed_chars",
                                       "No need for symbols, digits, or uppercase letters."};
constexpr Message kAddAnotherWord{"add_another_word",
                                  "Add another word or two. Uncommon words are better."};
constexpr Message kLongerKeyboardPattern{"longer_keyboard_pattern",
                                         "Use a longer keyboard pattern with more turns."};
constexpr Message kAvoidRepetition{"avoid_repetition", "Avoid repeated words and characters."};
constexpr Message kAvoidSequences{"avoid_sequences", "Avoid sequences."};
constexpr Message kAvoidRecentYears{"avoid_recent_years", "Avoid recent years."};
constexpr Message kAvoidAssociatedYears{"avoid_associated_years",
                                        "Avoid years that are associated with you."};
constexpr Message kAvoidAssociatedDates{"avoid_associated_dates",
                                        "Avoid dates and years that are associated with you."};
constexpr Message kCapitalizationLittleHelp{"capitalization_little_help",
                                            "Capitalization doesn't help very much."};
constexpr Message kAllUppercaseLittleHelp{
    "all_uppercase_little_help", "All-uppercase is almost as easy to guess as all-lowercase."};
constexpr Message kReversedWordsLittleHelp{"reversed_words_little_help",
                                           "Reversed words aren't much harder to guess."};
constexpr Message kPredictableSubstitutions{
    "predictable_substitutions",
    "Predictable substitutions like '@' instead of 'a' don't help very much."};

// Only A to Z counts, so non-ASCII capitals never trigger the capitalisation hints below.
bool is_ascii_upper(char32_t c) {
    return c >= U'A' && c <= U'Z';
}
bool is_ascii_lower(char32_t c) {
    return c >= U'a' && c <= U'z';
}

// True for at least two characters whose first is an ASCII capital and whose rest hold none:
// "Hello" and "P4ss" pass, while "HeLlo" and "H" do not.
bool starts_upper_only(TextView w) {
    return w.size() >= 2 && is_ascii_upper(w.front()) &&
           std::none_of(w.begin() + 1, w.end(), is_ascii_upper);
}

// Only asks that no ASCII lowercase letter occurs, so "1234" passes; the caller pairs it with
// lowers_to_itself to rule such words out.
bool all_upper(TextView w) {
    return !w.empty() && std::none_of(w.begin(), w.end(), is_ascii_lower);
}

// True when to_lower changes no code point, as for digits and symbols; an empty word also gives
// true.
bool lowers_to_itself(TextView w) {
    return std::all_of(w.begin(), w.end(), [](char32_t c) { return to_lower(c) == c; });
}

// The warning depends on which dictionary matched, using the index order of kDictionaryNames; the
// suggestions depend on how the matched word is written.
Feedback dictionary_feedback(const Match& m, bool sole_match, TextView password) {
    Feedback f;
    switch (m.dictionary) {
        case 0:  // passwords
            // Rank tiers apply only when the whole password is one unmodified entry: rank 57 gives
            // the top-100 warning and rank 500 the very-common one.
            if (sole_match && !m.l33t && !m.reversed) {
                f.warning = m.rank <= 10    ? kTop10Password
                            : m.rank <= 100 ? kTop100Password
                                            : kVeryCommonPassword;
            } else if (m.guesses_log10 <= 4) {
                f.warning = kSimilarToCommonPassword;
            }
            break;
        case 1:  // english_wikipedia: no warning, as in the reference implementation
            break;
        case 2:  // female_names
        case 3:  // surnames
        case 5:  // male_names
            // Dictionary 4 (us_tv_and_film) falls to default and gets no warning.
            f.warning = sole_match ? kNameByItself : kCommonName;
            break;
        default:
            break;
    }
    // The slice of the password that the match covers, starting at m.i.
    const TextView word = password.substr(m.i, m.length());
    if (starts_upper_only(word)) {
        f.suggestions.push_back(kCapitalizationLittleHelp);
    } else if (all_upper(word) && !lowers_to_itself(word)) {
        f.suggestions.push_back(kAllUppercaseLittleHelp);
    }
    // Reversed words shorter than four characters get no reversal hint.
    if (m.reversed && word.size() >= 4) {
        f.suggestions.push_back(kReversedWordsLittleHelp);
    }
    if (m.l33t) {
        f.suggestions.push_back(kPredictableSubstitutions);
    }
    return f;
}

// Returns nullopt only for brute-force matches, which leaves feedback_for to use its generic
// fallback.
std::optional<Feedback> match_feedback(const Match& m, bool sole_match, TextView password) {
    switch (m.pattern) {
        case Pattern::Dictionary:
            return dictionary_feedback(m, sole_match, password);
        case Pattern::Spatial:
            // One turn means the keys form a single straight run.
            return Feedback{m.turns == 1 ? kStraightRow : kShortKeyboardPattern,
                            {kLongerKeyboardPattern}};
        case Pattern::Repeat:
            return Feedback{m.base_length == 1 ? kRepeatedCharacter : kRepeatedPattern,
                            {kAvoidRepetition}};
        case Pattern::Sequence:
            return Feedback{kSequence, {kAvoidSequences}};
        case Pattern::Regex:
            // Every regex match is reported as a recent year.
            return Feedback{kRecentYear, {kAvoidRecentYears, kAvoidAssociatedYears}};
        case Pattern::Date:
            return Feedback{kDate, {kAvoidAssociatedDates}};
        case Pattern::Bruteforce:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::vector<Message> all_warnings() {
    return {kStraightRow,
            kShortKeyboardPattern,
            kRepeatedCharacter,
            kRepeatedPattern,
            kSequence,
            kRecentYear,
            kDate,
            kTop10Password,
            kTop100Password,
            kVeryCommonPassword,
            kSimilarToCommonPassword,
            kNameByItself,
            kCommonName};
}

std::vector<Message> all_suggestions() {
    return {kUseFewWords,
            kNoNeedForMixedChars,
            kAddAnotherWord,
            kLongerKeyboardPattern,
            kAvoidRepetition,
            kAvoidSequences,
            kAvoidRecentYears,
            kAvoidAssociatedYears,
            kAvoidAssociatedDates,
            kCapitalizationLittleHelp,
            kAllUppercaseLittleHelp,
            kReversedWordsLittleHelp,
            kPredictableSubstitutions};
}

// Gives an empty Feedback for scores above 2. Below that, it turns the longest match into messages
// and puts the add-another-word hint first.
Feedback feedback_for(int score, const std::vector<Match>& sequence, TextView password) {
    if (sequence.empty()) {
        // An empty sequence gets no warning, only the two general suggestions.
        return Feedback{std::nullopt, {kUseFewWords, kNoNeedForMixedChars}};
    }
    if (score > 2) {
        return {};
    }
    // The longest match (the first of equal ones) is the one worth talking about.
    const Match* longest = &sequence.front();
    for (const auto& m : sequence) {
        // The strict comparison keeps the earlier match when lengths tie.
        if (m.length() > longest->length()) {
            longest = &m;
        }
    }
    // The match counts as sole only when the password consists of that one match.
    auto feedback = match_feedback(*longest, sequence.size() == 1, password);
    if (!feedback) {
        return Feedback{std::nullopt, {kAddAnotherWord}};
    }
    // Prepending makes the general hint lead: a short spatial match ends up with
    // {add_another_word, longer_keyboard_pattern}.
    feedback->suggestions.insert(feedback->suggestions.begin(), kAddAnotherWord);
    return *std::move(feedback);
}

}  // namespace kestrune::zxcvbn
