#include "zxcvbn.h"

#include <algorithm>
#include <cmath>

#include "zxcvbn_scoring.h"

namespace kestrune::zxcvbn {
namespace {

// Beyond this the score is 4 whatever the analysed part is, and powers of ten stay finite.
constexpr std::size_t kMaxTailExponent = 1000;

// The code points past the analysed part count as one brute-force match at the end of the
// best sequence: its guesses multiply the product, and the sequence grows by one match
// unless it ends with a brute-force match already, which then takes the tail in.
void append_tail(Analysis& analysis, TextView password, std::size_t analysed) {
    const std::size_t tail = password.size() - analysed;
    const long double tail_guesses =
        std::pow(static_cast<long double>(kBruteforceCardinality),
                 static_cast<long double>(std::min(tail, kMaxTailExponent)));
    auto& sequence = analysis.sequence;
    long double pi = tail_guesses;
    for (const auto& m : sequence) {
        pi *= m.guesses;
    }
    if (sequence.back().pattern == Pattern::Bruteforce) {
        sequence.back().j = password.size() - 1;
        sequence.back().guesses *= tail_guesses;
    } else {
        Match m;
        m.pattern = Pattern::Bruteforce;
        m.i = analysed;
        m.j = password.size() - 1;
        m.estimated = true;
        m.guesses = tail_guesses;
        sequence.push_back(std::move(m));
    }
    long double factorial = 1;
    for (std::size_t l = 2; l <= sequence.size(); ++l) {
        factorial *= static_cast<long double>(l);
    }
    const long double penalty = std::pow(static_cast<long double>(kMinGuessesBeforeGrowingSequence),
                                         static_cast<long double>(sequence.size() - 1));
    analysis.guesses = factorial * pi + penalty;
}

}  // namespace

Estimate estimate_strength(std::string_view password, const std::vector<std::string>& user_inputs) {
    const UserDictionary user(user_inputs);
    WipedText whole;
    whole.text() = decode_utf8(password);
    const TextView text = whole.view();
    const std::size_t analysed = std::min(text.size(), kAnalysedLength);
    const TextView head = text.substr(0, analysed);

    std::vector<Match> matches = omnimatch(head, user);
    Analysis analysis = most_guessable_match_sequence(head, matches);
    if (analysed < text.size()) {
        append_tail(analysis, text, analysed);
    }
    Estimate result;
    result.guesses = analysis.guesses;
    result.score = guesses_to_score(analysis.guesses);
    result.feedback = feedback_for(result.score, analysis.sequence, text);
    return result;
}

}  // namespace kestrune::zxcvbn
