// Pattern matching of the strength estimator (the zxcvbn method of D. L. Wheeler,
// "zxcvbn: Low-Budget Password Strength Estimation", USENIX Security 2016).
// Texts are sequences of Unicode code points; positions are code point indices.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secret.h"
#include "zxcvbn_data.h"

namespace kestrune::zxcvbn {

using Text = std::basic_string<char32_t, std::char_traits<char32_t>, CleansingAllocator<char32_t>>;
using TextView = std::u32string_view;

// A working copy of (part of) a password, wiped when it goes away, also when it is short
// enough to live inside the string object.
class WipedText {
  public:
    WipedText() = default;
    explicit WipedText(TextView text) : text_(text) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { secure_wipe(text_.data(), text_.capacity() * sizeof(char32_t)); }
    Text& text() { return text_; }
    TextView view() const { return text_; }

  private:
    Text text_;
};

enum class Pattern { Dictionary, Spatial, Repeat, Sequence, Regex, Date, Bruteforce };

// The user inputs follow the built-in dictionaries.
inline constexpr int kUserInputs = data::kDictionaryCount;

struct Match {
    Pattern pattern = Pattern::Bruteforce;
    std::size_t i = 0;  // first code point
    std::size_t j = 0;  // last code point, inclusive

    // Dictionary.
    int dictionary = 0;
    std::uint32_t rank = 0;
    bool reversed = false;
    bool l33t = false;
    std::vector<std::pair<char32_t, char32_t>> sub;  // substitute -> letter, those in the token

    // Spatial.
    int graph = 0;
    int turns = 0;
    int shifted_count = 0;

    // Repeat.
    std::size_t base_length = 0;
    long double base_guesses = 0;
    double repeat_count = 0;

    // Sequence.
    bool ascending = false;

    // Recent year (regex) and date.
    int year = 0;
    bool has_separator = false;

    // Filled by the first estimate.
    bool estimated = false;
    long double guesses = 0;
    double guesses_log10 = 0;

    std::size_t length() const { return j - i + 1; }
};

// Lower-cased user inputs with their ranks (the last of equal inputs decides the rank), as a
// trie walked one code point at a time.
class UserDictionary {
  public:
    static constexpr std::uint32_t kRoot = 0;
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    UserDictionary() = default;
    explicit UserDictionary(const std::vector<std::string>& inputs);
    // The node reached from `node` by `c`, kNone when no input goes on that way.
    std::uint32_t child(std::uint32_t node, char32_t c) const;
    // Rank of the input that ends at `node`, 0 when none does.
    std::uint32_t rank_at(std::uint32_t node) const { return nodes_[node].rank; }

  private:
    struct Node {
        std::vector<std::pair<char32_t, std::uint32_t>> children;
        std::uint32_t rank = 0;
    };
    std::vector<Node> nodes_{1};
};

// UTF-8 to code points; a byte that starts no valid sequence is one replacement character.
Text decode_utf8(std::string_view bytes);
std::size_t count_code_points(std::string_view bytes);
char32_t to_lower(char32_t c);
// A decimal digit of any script, as regular expressions on Unicode text see it, and its value.
bool is_digit(char32_t c);
int decimal_value(char32_t c);  // -1 for anything else
bool is_upper(char32_t c);
bool is_lower(char32_t c);

// Every match of every pattern in the password, ordered by (i, j) and, for equal positions,
// by matcher and dictionary.
std::vector<Match> omnimatch(TextView password, const UserDictionary& user);

}  // namespace kestrune::zxcvbn
