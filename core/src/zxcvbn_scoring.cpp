#include "zxcvbn_scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace kestrune::zxcvbn {
namespace {

// n choose k, the multiplicative way, in floating point as the reference does.
double n_choose_k(double n, double k) {
    if (k > n) {
        return 0;
    }
    if (k == 0) {
        return 1;
    }
    double r = 1;
    for (double d = 1; d <= k; ++d) {
        r *= n;
        r /= d;
        n -= 1;
    }
    return r;
}

bool has_ascii_upper(TextView t) {
    return std::any_of(t.begin(), t.end(), [](char32_t c) { return c >= U'A' && c <= U'Z'; });
}
bool has_ascii_lower(TextView t) {
    return std::any_of(t.begin(), t.end(), [](char32_t c) { return c >= U'a' && c <= U'z'; });
}
bool is_ascii_upper(char32_t c) {
    return c >= U'A' && c <= U'Z';
}

bool lowers_to_itself(TextView t) {
    return std::all_of(t.begin(), t.end(), [](char32_t c) { return to_lower(c) == c; });
}

double uppercase_variations(TextView word) {
    if (!has_ascii_upper(word) || lowers_to_itself(word)) {
        return 1;
    }
    // Capital first, capital last, or all capitals: the usual choices, worth one bit.
    const bool rest_lower = word.size() >= 2;
    if (rest_lower && is_ascii_upper(word.front()) && !has_ascii_upper(word.substr(1))) {
        return 2;
    }
    if (rest_lower && is_ascii_upper(word.back()) &&
        !has_ascii_upper(word.substr(0, word.size() - 1))) {
        return 2;
    }
    if (!has_ascii_lower(word)) {
        return 2;
    }
    const auto upper = static_cast<double>(std::count_if(word.begin(), word.end(), is_upper));
    const auto lower = static_cast<double>(std::count_if(word.begin(), word.end(), is_lower));
    double variations = 0;
    for (double i = 1; i <= std::min(upper, lower); ++i) {
        variations += n_choose_k(upper + lower, i);
    }
    return variations;
}

double l33t_variations(const Match& m, TextView token) {
    if (!m.l33t) {
        return 1;
    }
    double variations = 1;
    for (const auto& [subbed, unsubbed] : m.sub) {
        double s = 0;
        double u = 0;
        for (char32_t c : token) {
            const char32_t low = to_lower(c);
            s += low == subbed;
            u += low == unsubbed;
        }
        if (s == 0 || u == 0) {
            // Fully substituted or not at all: the attacker tries both.
            variations *= 2;
            continue;
        }
        double possibilities = 0;
        for (double i = 1; i <= std::min(u, s); ++i) {
            possibilities += n_choose_k(u + s, i);
        }
        variations *= possibilities;
    }
    return variations;
}

double dictionary_guesses(const Match& m, TextView token) {
    const double reversed_variations = m.reversed ? 2 : 1;
    return static_cast<double>(m.rank) * uppercase_variations(token) * l33t_variations(m, token) *
           reversed_variations;
}

double average_degree(const data::Graph& graph) {
    double total = 0;
    for (std::size_t k = 0; k < graph.key_count; ++k) {
        const auto& key = graph.keys[k];
        total += static_cast<double>(std::count_if(key.neighbours, key.neighbours + key.slot_count,
                                                   [](const char* n) { return n != nullptr; }));
    }
    return total / static_cast<double>(graph.key_count);
}

double spatial_guesses(const Match& m) {
    static const double keyboard_degree = average_degree(data::kGraphs[data::kQwerty]);
    static const double keypad_degree = average_degree(data::kGraphs[data::kKeypad]);
    const bool keyboard = m.graph == data::kQwerty || m.graph == data::kDvorak;
    const double starts =
        static_cast<double>(data::kGraphs[keyboard ? data::kQwerty : data::kKeypad].key_count);
    const double degree = keyboard ? keyboard_degree : keypad_degree;
    const auto length = static_cast<int>(m.length());
    double guesses = 0;
    // Patterns of this length or shorter with at most this many turns.
    // The sum only grows, so it stops at the ceiling: a long chain would cost length * turns.
    for (int i = 2; i <= length && guesses < kGuessesCeiling; ++i) {
        const int possible_turns = std::min(m.turns, i - 1) + 1;
        for (int j = 1; j < possible_turns && guesses < kGuessesCeiling; ++j) {
            guesses += n_choose_k(i - 1, j - 1) * starts * std::pow(degree, j);
        }
    }
    if (m.shifted_count != 0) {
        const double shifted = m.shifted_count;
        const double unshifted = static_cast<double>(length) - shifted;
        if (unshifted == 0) {
            guesses *= 2;
        } else {
            double variations = 0;
            for (double i = 1; i <= std::min(shifted, unshifted) && variations < kGuessesCeiling;
                 ++i) {
                variations += n_choose_k(shifted + unshifted, i);
            }
            guesses *= variations;
        }
    }
    return guesses;
}

long double sequence_guesses(const Match& m, TextView token) {
    const char32_t first = token.front();
    long double base = 26;
    if (first == U'a' || first == U'A' || first == U'z' || first == U'Z' || first == U'0' ||
        first == U'1' || first == U'9') {
        // Obvious starting points.
        base = 4;
    } else if (is_digit(first)) {
        base = 10;
    }
    if (!m.ascending) {
        base *= 2;
    }
    return base * static_cast<long double>(token.size());
}

long double date_guesses(const Match& m) {
    const long double year_space = std::max(std::abs(m.year - kReferenceYear), kMinYearSpace);
    return year_space * 365 * (m.has_separator ? 4 : 1);
}

}  // namespace

long double bruteforce_guesses(std::size_t length) {
    // One guess more than the floor of a real match over the same span, so that the real
    // match wins a tie.
    const long double floor =
        length == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
    return std::max(std::pow(static_cast<long double>(kBruteforceCardinality),
                             static_cast<long double>(length)),
                    floor);
}

long double estimate_guesses(Match& m, TextView password) {
    if (m.estimated) {
        return m.guesses;
    }
    const TextView token = password.substr(m.i, m.length());
    double min_guesses = 1;
    if (token.size() < password.size()) {
        min_guesses =
            token.size() == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
    }
    long double guesses = 0;
    switch (m.pattern) {
        case Pattern::Dictionary:
            guesses = dictionary_guesses(m, token);
            break;
        case Pattern::Spatial:
            guesses = spatial_guesses(m);
            break;
        case Pattern::Repeat:
            guesses = m.base_guesses * static_cast<long double>(m.repeat_count);
            break;
        case Pattern::Sequence:
            guesses = sequence_guesses(m, token);
            break;
        case Pattern::Regex:
            guesses = std::max(std::abs(m.year - kReferenceYear), kMinYearSpace);
            break;
        case Pattern::Date:
            guesses = date_guesses(m);
            break;
        case Pattern::Bruteforce:
            guesses = bruteforce_guesses(token.size());
            break;
    }
    m.guesses = std::min(std::max(guesses, static_cast<long double>(min_guesses)),
                         static_cast<long double>(kGuessesCeiling));
    m.guesses_log10 = std::log(static_cast<double>(m.guesses)) / std::log(10.0);
    m.estimated = true;
    return m.guesses;
}

namespace {

// Guesses from which the score is 4; the search needs to be exact only below it, since a
// score of 3 or more gets no feedback and the score depends only on the guesses.
constexpr long double kTopScoreGuesses = 1e10L + 5;

// A sequence of l matches costs at least 10000^(l-1) guesses: from 4 matches on that is 1e12,
// beyond the top threshold, so longer sequences never change a score and are not followed.
constexpr std::size_t kLongestUsefulSequence = 3;
static_assert(1e12L >= kTopScoreGuesses);

// In a sequence of 2 or more matches, a brute-force run of 10 or more code points costs at
// least 2! * 10^10 guesses, beyond the top threshold: shorter runs are the only ones tried
// after another match. The brute-force match over the whole prefix is always tried.
constexpr std::size_t kLongestUsefulBruteforce = 9;
static_assert(2e10L >= kTopScoreGuesses);

// The best sequence of l matches that ends at one position: its total guess estimate g
// (l! * pi + the penalty for its length) and the product pi of the guesses of its matches.
// `match` < 0 marks a brute-force match starting at `bruteforce_start`.
struct Candidate {
    std::size_t l;
    long double g;
    long double pi;
    long match;
    std::size_t bruteforce_start;
};

// The candidates of one position, by the order in which their lengths first appeared there:
// ties go to the first, as in the reference search.
struct Cell {
    std::array<Candidate, kLongestUsefulSequence> candidates;
    std::size_t count = 0;
    const Candidate* begin() const { return candidates.data(); }
    const Candidate* end() const { return candidates.data() + count; }
    Candidate* begin() { return candidates.data(); }
    Candidate* end() { return candidates.data() + count; }
};

// The minimum-guesses search over matches ending at each position. Each position keeps at
// most kLongestUsefulSequence candidates, and its brute-force step looks back at most
// kLongestUsefulBruteforce positions, so the search is linear in the length and the matches.
// Below the top score's threshold it gives exactly the sequence and guesses of the full
// search; above it, guesses that are also above it.
class Optimizer {
  public:
    Optimizer(TextView password, std::vector<Match>& matches)
        : password_(password), matches_(matches), best_(password.size()) {
        for (std::size_t l = 1; l < factorial_.size(); ++l) {
            factorial_[l] = factorial_[l - 1] * static_cast<long double>(l);
            penalty_[l] = penalty_[l - 1] * kMinGuessesBeforeGrowingSequence;
        }
        // 10^l is exact up to 10^27 in a long double; past that the values only need to stay
        // above the top threshold, and a product is much cheaper than a power there.
        constexpr std::size_t kExactPowers = 27;
        const std::size_t n = password.size();
        bruteforce_.assign(n + 2, 1);
        for (std::size_t l = 1; l < bruteforce_.size(); ++l) {
            bruteforce_[l] = l <= kExactPowers
                                 ? bruteforce_guesses(l)
                                 : std::min(bruteforce_[l - 1] * kBruteforceCardinality,
                                            static_cast<long double>(kGuessesCeiling));
        }
    }

    Analysis run() {
        const std::size_t n = password_.size();
        std::vector<std::vector<std::size_t>> by_end(n);
        for (std::size_t k = 0; k < matches_.size(); ++k) {
            by_end[matches_[k].j].push_back(k);
        }
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t index : by_end[k]) {
                const Match& m = matches_[index];
                const long double guesses = estimate_guesses(matches_[index], password_);
                if (m.i == 0) {
                    update(k, 1, guesses, static_cast<long>(index), 0);
                    continue;
                }
                // Candidates ending before the match's start; updates only touch position k.
                for (const auto& c : best_[m.i - 1]) {
                    update(k, c.l + 1, guesses * c.pi, static_cast<long>(index), 0);
                }
            }
            bruteforce_update(k);
        }
        return unwind();
    }

  private:
    void update(std::size_t k, std::size_t l, long double pi, long match,
                std::size_t bruteforce_start) {
        if (l > kLongestUsefulSequence) {
            return;
        }
        pi = std::min(pi, static_cast<long double>(kGuessesCeiling));
        const long double g = factorial_[l] * pi + penalty_[l - 1];
        auto& here = best_[k];
        // Skip when a sequence no longer and no worse already ends here.
        for (const auto& c : here) {
            if (c.l <= l && c.g <= g) {
                return;
            }
        }
        for (auto& c : here) {
            if (c.l == l) {
                c = {l, g, pi, match, bruteforce_start};
                return;
            }
        }
        here.candidates[here.count++] = {l, g, pi, match, bruteforce_start};
    }

    void bruteforce_update(std::size_t k) {
        update(k, 1, bruteforce_[k + 1], -1, 0);
        const std::size_t first =
            k >= kLongestUsefulBruteforce ? k + 1 - kLongestUsefulBruteforce : 1;
        for (std::size_t i = first; i <= k; ++i) {
            const long double guesses = bruteforce_[k - i + 1];
            for (const auto& c : best_[i - 1]) {
                // Two brute-force matches in a row are one longer brute-force match.
                if (c.match < 0) {
                    continue;
                }
                update(k, c.l + 1, guesses * c.pi, -1, i);
            }
        }
    }

    Analysis unwind() {
        Analysis result;
        const std::size_t n = password_.size();
        if (n == 0) {
            return result;
        }
        std::size_t k = n - 1;
        // The first of the best; every position has the brute-force candidate of length 1.
        const Candidate* chosen = best_[k].begin();
        for (const auto& c : best_[k]) {
            if (c.g < chosen->g) {
                chosen = &c;
            }
        }
        std::size_t l = chosen->l;
        result.guesses = chosen->g;
        while (true) {
            const auto& cell = *std::find_if(best_[k].begin(), best_[k].end(),
                                             [l](const Candidate& c) { return c.l == l; });
            Match m;
            if (cell.match >= 0) {
                m = matches_[static_cast<std::size_t>(cell.match)];
            } else {
                m.pattern = Pattern::Bruteforce;
                m.i = cell.bruteforce_start;
                m.j = k;
                estimate_guesses(m, password_);
            }
            const std::size_t start = m.i;
            result.sequence.push_back(std::move(m));
            if (start == 0) {
                break;
            }
            k = start - 1;
            --l;
        }
        std::reverse(result.sequence.begin(), result.sequence.end());
        return result;
    }

    TextView password_;
    std::vector<Match>& matches_;
    std::vector<Cell> best_;
    std::array<long double, kLongestUsefulSequence + 1> factorial_{1};
    std::array<long double, kLongestUsefulSequence + 1> penalty_{1};
    std::vector<long double> bruteforce_;
};

}  // namespace

Analysis most_guessable_match_sequence(TextView password, std::vector<Match>& matches) {
    return Optimizer(password, matches).run();
}

int guesses_to_score(long double guesses) {
    constexpr long double kDelta = 5;
    if (guesses < 1e3L + kDelta) {
        return 0;
    }
    if (guesses < 1e6L + kDelta) {
        return 1;
    }
    if (guesses < 1e8L + kDelta) {
        return 2;
    }
    if (guesses < 1e10L + kDelta) {
        return 3;
    }
    return 4;
}

}  // namespace kestrune::zxcvbn
