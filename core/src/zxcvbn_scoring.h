// Guess estimates and the minimum-guesses match sequence of the strength estimator.
#pragma once

#include <vector>

#include "zxcvbn_matching.h"

namespace kestrune::zxcvbn {

// Counts as in the method: the ordinal year it takes as "now", the smallest year distance,
// and the guess floors of a match that covers only part of the password.
inline constexpr int kReferenceYear = 2017;
inline constexpr int kMinYearSpace = 20;
inline constexpr double kMinSubmatchGuessesSingleChar = 10;
inline constexpr double kMinSubmatchGuessesMultiChar = 50;
inline constexpr double kMinGuessesBeforeGrowingSequence = 10000;
inline constexpr double kBruteforceCardinality = 10;

struct Analysis {
    long double guesses = 1;
    std::vector<Match> sequence;
};

// Guesses of one match inside a password of `password_length` code points; cached in it.
long double estimate_guesses(Match& match, TextView password);

Analysis most_guessable_match_sequence(TextView password, std::vector<Match>& matches);

int guesses_to_score(long double guesses);

// The brute-force estimate of a match, for a token of `length` code points.
long double bruteforce_guesses(std::size_t length);

}  // namespace kestrune::zxcvbn
