// Guess estimates and the minimum-guesses match sequence of the strength estimator.
#pragma once

#include <vector>

#include "zxcvbn_matching.h"

namespace kestrune::zxcvbn {

// Constants of the method: the year the estimates take as the present (fixed, as in the
// reference implementation), the smallest year distance, and the guess floors of a match
// that covers only part of the password.
inline constexpr int kReferenceYear = 2017;
inline constexpr int kMinYearSpace = 20;
inline constexpr double kMinSubmatchGuessesSingleChar = 10;
inline constexpr double kMinSubmatchGuessesMultiChar = 50;
inline constexpr double kMinGuessesBeforeGrowingSequence = 10000;
inline constexpr double kBruteforceCardinality = 10;

// Estimates stop growing here, far above the top score's threshold (1e10): a long password
// would otherwise reach long double infinities, which are slow to compute with and make
// every comparison a tie. Nothing below the threshold changes.
inline constexpr double kGuessesCeiling = 1e300;

struct Analysis {
    long double guesses = 1;
    std::vector<Match> sequence;
};

// Guesses of one match inside `password`; computed once and kept in the match.
long double estimate_guesses(Match& match, TextView password);

Analysis most_guessable_match_sequence(TextView password, std::vector<Match>& matches);

int guesses_to_score(long double guesses);

// The brute-force estimate of a match, for a token of `length` code points.
long double bruteforce_guesses(std::size_t length);

}  // namespace kestrune::zxcvbn
