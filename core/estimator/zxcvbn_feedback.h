// Feedback of the strength estimator: at most one warning and a list of suggestions, each an
// English sentence with a stable identifier.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zxcvbn_matching.h"

namespace kestrune::zxcvbn {

struct Message {
    std::string_view code;
    std::string_view text;
    bool operator==(const Message&) const = default;
};

struct Feedback {
    std::optional<Message> warning;
    std::vector<Message> suggestions;
};

// Every warning and suggestion the estimator can give.
std::vector<Message> all_warnings();
std::vector<Message> all_suggestions();

// Feedback for the best match sequence of a password and its score.
Feedback feedback_for(int score, const std::vector<Match>& sequence, TextView password);

}  // namespace kestrune::zxcvbn
