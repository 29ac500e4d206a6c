/*
 * Estimates a password's strength: decodes it, collects every pattern match, picks the most
 * guessable sequence of those matches, and turns that sequence's guess count into a score and
 * feedback.
 */
#include "zxcvbn.h"

#include "zxcvbn_scoring.h"

namespace kestrune::zxcvbn {

Estimate estimate_strength(std::string_view password, const std::vector<std::string>& user_inputs) {
    const UserDictionary user(user_inputs);
    WipedText whole;
    whole.text() = decode_utf8(password);
    // The view points into the storage of `whole`, so `whole` must outlive every use of `text`
    // below.
    const TextView text = whole.view();
    std::vector<Match> matches = omnimatch(text, user);
    const Analysis analysis = most_guessable_match_sequence(text, matches);
    Estimate result;
    result.guesses = analysis.guesses;
    result.score = guesses_to_score(analysis.guesses);
    result.feedback = feedback_for(result.score, analysis.sequence, text);
    return result;
}

}  // namespace kestrune::zxcvbn
