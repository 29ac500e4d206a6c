// Password strength estimation by the zxcvbn method (D. L. Wheeler, "zxcvbn: Low-Budget
// Password Strength Estimation", USENIX Security 2016): a score from 0 to 4 and feedback.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zxcvbn_feedback.h"

namespace kestrune::zxcvbn {

struct Estimate {
    int score = 0;
    // Those of the method below the top score's threshold; above it, only known to be above.
    long double guesses = 1;
    Feedback feedback;
};

// `password` and `user_inputs` are UTF-8; a byte that starts no valid sequence counts as one
// replacement character.
Estimate estimate_strength(std::string_view password, const std::vector<std::string>& user_inputs);

}  // namespace kestrune::zxcvbn
