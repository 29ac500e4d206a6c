/*
 * Finds every pattern match in decoded password text and returns them sorted by span. The patterns
 * are built-in ranked words, user inputs, reversed words, l33t readings, keyboard chains, repeats,
 * sequences, recent years and dates. omnimatch lower-cases the text once and runs each matcher in
 * a fixed order, each appending to one vector. The final stable sort leaves matches of the same
 * span in matcher order. Built-in words are searched in a sorted byte blob through a two-byte
 * prefix index, then by binary search. User inputs live in a small trie. The Unicode helpers for
 * digits and case and the UTF-8 decoder below serve the whole matcher.
 */
#include "zxcvbn_matching.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <set>

#include "zxcvbn_scoring.h"
#include "zxcvbn_squares.h"

namespace kestrune::zxcvbn {
namespace {

using data::kWordBlob;
using data::kWordCount;
using data::kWordOffsets;
using data::kWordRanks;
using data::kWordRankStart;

// ---- Unicode helpers --------------------------------------------------------------------

bool in_ranges(char32_t c, const data::CodeRange* ranges, std::size_t count) {
    // The ranges are sorted by `first`, so upper_bound finds the first range that starts after
    // `c`. The one just before it is the only range that can hold `c`. For example, with ranges
    // [10,20] and [30,40], c = 35 stops at the end, and 35 <= 40 holds.
    const auto* end = ranges + count;
    const auto* it = std::upper_bound(
        ranges, end, c, [](char32_t v, const data::CodeRange& r) { return v < r.first; });
    return it != ranges && c <= (it - 1)->last;
}

bool is_ascii_upper(char32_t c) {
    return c >= U'A' && c <= U'Z';
}
bool is_ascii_lower(char32_t c) {
    return c >= U'a' && c <= U'z';
}

// Whitespace as regular expressions on Unicode text see it.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Lower-casing maps one code point to one code point, so `out` keeps the length of `text`. Every
// span found in the lower-cased text therefore applies unchanged to the original password.
void lower_into(TextView text, Text& out) {
    out.resize(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        out[k] = to_lower(text[k]);
    }
}

// Uses decimal_value, so any Unicode decimal digit counts. Callers pass only digit runs, so the -1
// of a non-digit never enters the sum. For example, "07" gives 0 * 10 + 7 = 7.
int parse_digits(TextView digits) {
    int value = 0;
    for (char32_t c : digits) {
        value = value * 10 + decimal_value(c);
    }
    return value;
}

// ---- Ranked dictionaries ----------------------------------------------------------------

std::string_view word_at(std::uint32_t k) {
    // Word k spans from offset k to offset k + 1, so the offset table has one more entry than
    // there are words.
    return {kWordBlob + kWordOffsets[k], kWordOffsets[k + 1] - kWordOffsets[k]};
}

// Half-open: the words with index lo up to, but not including, hi.
struct WordRange {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    bool empty() const { return lo == hi; }
};

// `range` holds the words that share a prefix of `depth` characters, sorted, so the byte at
// `depth` (a word that ends there first) never decreases across it: two binary searches keep
// the words whose next byte is `c`.
WordRange narrow(WordRange range, std::size_t depth, unsigned char c) {
    // A word no longer than `depth` gets -1, below every byte, which matches its place at the
    // front of the sorted range.
    auto key = [depth](std::uint32_t k) {
        const auto w = word_at(k);
        return w.size() > depth ? static_cast<int>(static_cast<unsigned char>(w[depth])) : -1;
    };
    // Lower bound: `a` ends at the first word whose byte at `depth` is at least `c`.
    std::uint32_t a = range.lo;
    std::uint32_t b = range.hi;
    while (a < b) {
        const std::uint32_t m = a + (b - a) / 2;
        if (key(m) < c) {
            a = m + 1;
        } else {
            b = m;
        }
    }
    const std::uint32_t first = a;
    // Upper bound, continuing from `first`: `a` ends just past the last word whose byte is `c`.
    // For example, the range "ca", "cab", "car", "cat" at depth 2 has keys -1, 'b', 'r', 't', so c
    // = 'r' keeps only "car".
    b = range.hi;
    while (a < b) {
        const std::uint32_t m = a + (b - a) / 2;
        if (key(m) <= c) {
            a = m + 1;
        } else {
            b = m;
        }
    }
    return {first, a};
}

// The words by their first two bytes: group [c][0] holds the one-letter word c alone, group
// [c][d + 1] the words that start with c and d. Sorted words make each group contiguous.
struct PrefixIndex {
    std::array<WordRange, 128> first{};
    std::array<std::array<WordRange, 129>, 128> second{};
};

const PrefixIndex& prefix_index() {
    // Built once on first use. Because the words are sorted, the first word of a group sets `lo`
    // and each later word of that group only moves `hi` past itself.
    static const PrefixIndex index = [] {
        PrefixIndex result;
        for (std::uint32_t k = 0; k < kWordCount; ++k) {
            const auto w = word_at(k);
            const auto c = static_cast<unsigned char>(w[0]) & 0x7F;
            const std::size_t d = w.size() > 1 ? (static_cast<unsigned char>(w[1]) & 0x7F) + 1 : 0;
            // Each word joins both its one-byte group and its two-byte group.
            for (WordRange* r : {&result.first[c], &result.second[c][d]}) {
                if (r->empty()) {
                    *r = {k, k};
                }
                r->hi = k + 1;
            }
        }
        return result;
    }();
    return index;
}

Match dictionary_match_at(std::size_t i, std::size_t j, int dictionary, std::uint32_t rank) {
    Match m;
    m.pattern = Pattern::Dictionary;
    m.i = i;
    m.j = j;
    m.dictionary = dictionary;
    m.rank = rank;
    return m;
}

// The words that go on with the ASCII character `c` after `depth` characters, the first of
// which is `first`.
WordRange extend(WordRange range, std::size_t depth, char32_t first, char32_t c) {
    const auto byte = static_cast<unsigned char>(c);
    // At depths 0 and 1 the prefix index answers directly and `range` is ignored. From depth 2 on,
    // the range found so far is narrowed. Callers pass only `c` below 0x80, so the byte cast keeps
    // it whole.
    if (depth == 0) {
        return prefix_index().first[byte];
    }
    if (depth == 1) {
        return prefix_index().second[static_cast<unsigned char>(first)][byte + 1];
    }
    return narrow(range, depth, byte);
}

// The matches of text[i, j] when the built-in words that start with it are `range`, one per
// dictionary that holds it.
void add_words(WordRange range, std::size_t i, std::size_t j, std::vector<Match>& out) {
    // A word equal to the prefix sorts before every longer word that starts with it. So text[i, j]
    // is a word exactly when the first word of the range has its length.
    if (range.empty() || word_at(range.lo).size() != j - i + 1) {
        return;
    }
    // kWordRankStart gives each word its run in kWordRanks. Each entry packs the dictionary in the
    // top 8 bits and the rank in the low 24. For example, 0x03000010 is dictionary 3, rank 16.
    for (std::uint32_t r = kWordRankStart[range.lo]; r < kWordRankStart[range.lo + 1]; ++r) {
        out.push_back(dictionary_match_at(i, j, static_cast<int>(kWordRanks[r] >> 24),
                                          kWordRanks[r] & 0xFFFFFF));
    }
}

// Matches of every substring of the lower-cased text in the dictionaries, in (i, j,
// dictionary) order. The search of one start position stops as soon as no word and no user
// input has the substring as a prefix, so it never goes past the longest of them.
void dictionary_matches(TextView lower, const UserDictionary& user, std::vector<Match>& out) {
    const std::size_t n = lower.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Each start position begins with every built-in word and the trie root, and narrows both
        // as j grows.
        WordRange range{0, static_cast<std::uint32_t>(kWordCount)};
        bool builtin = true;
        std::uint32_t user_node = UserDictionary::kRoot;
        for (std::size_t j = i; j < n; ++j) {
            const std::size_t len = j - i + 1;
            // Neither search can still succeed, so no longer substring can match.
            if (!builtin && user_node == UserDictionary::kNone) {
                break;
            }
            if (builtin) {
                const char32_t c = lower[j];
                // The built-in words are searched only by bytes below 0x80, so a non-ASCII
                // character ends the built-in search for this start. The user trie goes on.
                if (c >= 0x80) {
                    builtin = false;
                } else {
                    // `len - 1` is the depth: the number of characters already matched before `c`.
                    range = extend(range, len - 1, lower[i], c);
                    builtin = !range.empty();
                    add_words(range, i, j, out);
                }
            }
            if (user_node != UserDictionary::kNone) {
                user_node = user.child(user_node, lower[j]);
                // A rank of 0 marks a trie node where no input ends, so only whole user inputs
                // match.
                if (user_node != UserDictionary::kNone && user.rank_at(user_node) != 0) {
                    out.push_back(dictionary_match_at(i, j, kUserInputs, user.rank_at(user_node)));
                }
            }
        }
    }
}

void sort_by_position(std::vector<Match>& matches) {
    const auto before = [](const Match& a, const Match& b) {
        return a.i != b.i ? a.i < b.i : a.j < b.j;
    };
    // Most matchers already emit in position order, so this check usually skips the sort.
    if (std::is_sorted(matches.begin(), matches.end(), before)) {
        return;
    }
    // Matches are large: sort their indices, then move each once.
    std::vector<std::uint32_t> order(matches.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps the earlier match first when two share a span, which keeps the order
    // of the matchers and dictionaries.
    std::stable_sort(order.begin(), order.end(),
                     [&matches, &before](std::uint32_t a, std::uint32_t b) {
                         return before(matches[a], matches[b]);
                     });
    std::vector<Match> sorted;
    sorted.reserve(matches.size());
    for (const std::uint32_t k : order) {
        sorted.push_back(std::move(matches[k]));
    }
    matches = std::move(sorted);
}

void reverse_dictionary_matches(TextView lower, const UserDictionary& user,
                                std::vector<Match>& out) {
    // The dictionary search runs unchanged on a reversed copy of the lower-cased text.
    WipedText reversed{lower};
    std::reverse(reversed.text().begin(), reversed.text().end());
    std::vector<Match> found;
    dictionary_matches(reversed.view(), user, found);
    const std::size_t n = lower.size();
    // A palindrome read backwards is the same word over the same span as read forwards, which
    // comes first and costs half the guesses: the backward match could never be chosen.
    const auto palindrome = [&lower](const Match& m) {
        const auto token = lower.substr(m.i, m.length());
        return std::equal(token.begin(), token.begin() + token.size() / 2, token.rbegin());
    };
    for (auto& m : found) {
        // Index r of the reversed text is index n - 1 - r of the original, so the span [i, j] maps
        // to [n - 1 - j, n - 1 - i]. For example, with n = 5, the span [0, 2] becomes [2, 4].
        const std::size_t i = n - 1 - m.j;
        m.j = n - 1 - m.i;
        m.i = i;
        m.reversed = true;
    }
    std::erase_if(found, palindrome);
    // The remapping must come before the palindrome check, which reads `lower` at the new
    // positions. The remapped matches run from the last start to the first, so they are sorted
    // again.
    sort_by_position(found);
    out.insert(out.end(), found.begin(), found.end());
}

// ---- l33t substitutions -----------------------------------------------------------------

struct L33tEntry {
    char32_t letter;
    std::u32string_view substitutes;
};
// Some substitutes stand for more than one letter: '1' and '|' for both 'i' and 'l', and '7' for
// both 'l' and 't'.
constexpr std::array<L33tEntry, 12> kL33tTable{{
    {U'a', U"4@"},
    {U'b', U"8"},
    {U'c', U"({[<"},
    {U'e', U"3"},
    {U'g', U"69"},
    {U'i', U"1!|"},
    {U'l', U"1|7"},
    {U'o', U"0"},
    {U's', U"$5"},
    {U't', U"+7"},
    {U'x', U"%"},
    {U'z', U"2"},
}};

using Substitution = std::vector<std::pair<char32_t, char32_t>>;  // substitute -> letter

// Every way of reading each substitute present in the password as one of its letters; a
// substitute that stands for several letters splits the candidates, and equal sets of pairs
// are kept once, first one first.
std::vector<Substitution> enumerate_substitutions(TextView password) {
    std::vector<std::pair<char32_t, std::u32string>> table;
    for (const auto& entry : kL33tTable) {
        std::u32string present;
        for (char32_t s : entry.substitutes) {
            if (password.find(s) != TextView::npos) {
                present.push_back(s);
            }
        }
        if (!present.empty()) {
            table.emplace_back(entry.letter, std::move(present));
        }
    }
    // The search starts from one empty substitution. If the password holds no substitute, the
    // table is empty and that empty one is the whole result, which l33t_matches checks.
    std::vector<Substitution> subs{Substitution{}};
    for (const auto& [letter, substitutes] : table) {
        std::vector<Substitution> next;
        for (char32_t s : substitutes) {
            for (const auto& sub : subs) {
                // For each letter, every substitution so far gains one of that letter's
                // substitutes. So for "4@" the results are {4→a} and {@→a}, and never both.
                auto dup = std::find_if(sub.begin(), sub.end(),
                                        [s](const auto& pair) { return pair.first == s; });
                if (dup == sub.end()) {
                    Substitution extended = sub;
                    extended.emplace_back(s, letter);
                    next.push_back(std::move(extended));
                } else {
                    // `s` is already mapped to an earlier letter. Both the old substitution and a
                    // copy that maps `s` to this letter are kept. For the password "1", the
                    // results are {1→i} and {1→l}.
                    Substitution alternative = sub;
                    alternative.erase(alternative.begin() + (dup - sub.begin()));
                    alternative.emplace_back(s, letter);
                    next.push_back(sub);
                    next.push_back(std::move(alternative));
                }
            }
        }
        // Sorting a copy gives a key that ignores the order of pairs. The first substitution with
        // a given set survives, so the order that decides "first agreeing" in L33tSearch is kept.
        std::vector<Substitution> unique;
        std::set<Substitution> seen;
        for (auto& sub : next) {
            Substitution key = sub;
            std::sort(key.begin(), key.end());
            if (seen.insert(std::move(key)).second) {
                unique.push_back(std::move(sub));
            }
        }
        subs = std::move(unique);
    }
    return subs;
}

bool is_substitute(char32_t c) {
    return std::any_of(kL33tTable.begin(), kL33tTable.end(), [c](const L33tEntry& entry) {
        return entry.substitutes.find(c) != std::u32string_view::npos;
    });
}

// A substitution maps some of the password's substitutes, each to one letter; a word read
// through one is read through the first substitution that agrees with the reading of the
// word's own substitutes (each one a letter, or itself where it is not mapped). Instead of one
// dictionary search per substitution, one search per start position follows every reading
// of the substitutes (at most three each, fixed once chosen in a token): a word found is the
// match that its first agreeing substitution would find, and the same match from a later
// substitution, an exact copy, would change nothing.
class L33tSearch {
  public:
    L33tSearch(TextView password, TextView lower, const UserDictionary& user,
               std::vector<Substitution> subs)
        : password_(password), lower_(lower), user_(user), subs_(std::move(subs)) {}

    void matches_from(std::size_t i, std::vector<Match>& out) {
        // `first` starts as a placeholder; step sets it at the first character.
        i_ = i;
        found_.clear();
        walk(i, WordRange{0, static_cast<std::uint32_t>(kWordCount)}, true, UserDictionary::kRoot,
             U'\0');
        // In the order the substitutions would have found them, then by dictionary.
        std::stable_sort(found_.begin(), found_.end(), [](const auto& a, const auto& b) {
            return a.second.j != b.second.j ? a.second.j < b.second.j : a.first < b.first;
        });
        for (auto& [sub, m] : found_) {
            out.push_back(std::move(m));
        }
    }

  private:
    void walk(std::size_t j, WordRange range, bool builtin, std::uint32_t user_node,
              char32_t first) {
        if (j == lower_.size()) {
            return;
        }
        const char32_t c = lower_[j];
        // A character that substitutes for nothing is read as itself.
        if (!is_substitute(c)) {
            step(j, c, range, builtin, user_node, first);
            return;
        }
        // A substitute already read in this token must be read the same way again.
        const auto read = std::find_if(reading_.begin(), reading_.end(),
                                       [c](const auto& pair) { return pair.first == c; });
        if (read != reading_.end()) {
            step(j, read->second, range, builtin, user_node, first);
            return;
        }
        // One branch for each letter the substitute can stand for, then one with the substitute
        // read as itself. For '1' that is 'i', 'l' and '1'. Push and pop keep `reading_` equal to
        // the readings on the current path.
        for (const auto& entry : kL33tTable) {
            if (entry.substitutes.find(c) == std::u32string_view::npos) {
                continue;
            }
            reading_.emplace_back(c, entry.letter);
            step(j, entry.letter, range, builtin, user_node, first);
            reading_.pop_back();
        }
        reading_.emplace_back(c, c);
        step(j, c, range, builtin, user_node, first);
        reading_.pop_back();
    }

    // At least one substitute of the token read as a letter.
    bool substitutes_any() const {
        return std::any_of(reading_.begin(), reading_.end(),
                           [](const auto& pair) { return pair.first != pair.second; });
    }

    // A substitute read as itself must be left unmapped by `sub`. A substitute read as a letter
    // must be mapped by `sub` to exactly that letter. Pairs of `sub` for substitutes outside the
    // token do not matter.
    bool agrees(const Substitution& sub) const {
        return std::all_of(reading_.begin(), reading_.end(), [&sub](const auto& pair) {
            const auto mapped = std::find_if(
                sub.begin(), sub.end(), [&pair](const auto& s) { return s.first == pair.first; });
            return pair.first == pair.second ? mapped == sub.end()
                                             : mapped != sub.end() && *mapped == pair;
        });
    }

    void step(std::size_t j, char32_t letter, WordRange range, bool builtin,
              std::uint32_t user_node, char32_t first) {
        // The first letter of the token is kept for the depth-1 lookup in the prefix index.
        if (j == i_) {
            first = letter;
        }
        // A non-ASCII letter ends the built-in search, as in dictionary_matches.
        builtin = builtin && letter < 0x80;
        if (builtin) {
            range = extend(range, j - i_, first, letter);
            builtin = !range.empty();
        }
        if (user_node != UserDictionary::kNone) {
            user_node = user_.child(user_node, letter);
        }
        // Neither search can go on, so this branch and every longer token on it are dropped.
        if (!builtin && user_node == UserDictionary::kNone) {
            return;
        }
        // One-character tokens are never emitted. A token with every substitute read as itself is
        // the plain lower-cased text, which dictionary_matches already covers.
        if (j > i_ && substitutes_any()) {
            emit(j, builtin ? range : WordRange{}, user_node);
        }
        walk(j + 1, range, builtin, user_node, first);
    }

    void emit(std::size_t j, WordRange range, std::uint32_t user_node) {
        std::vector<Match> words;
        // A non-built-in step passes an empty range here, so add_words adds nothing. Only the user
        // trie can then match.
        add_words(range, i_, j, words);
        if (user_node != UserDictionary::kNone && user_.rank_at(user_node) != 0) {
            words.push_back(dictionary_match_at(i_, j, kUserInputs, user_.rank_at(user_node)));
        }
        if (words.empty()) {
            return;
        }
        // A reading that no substitution agrees with gives no match. For example, '4' and '@' both
        // read as 'a' agree with neither {4→a} nor {@→a}.
        const auto sub = std::find_if(subs_.begin(), subs_.end(),
                                      [this](const Substitution& s) { return agrees(s); });
        if (sub == subs_.end()) {
            return;
        }
        const auto token = password_.substr(i_, j - i_ + 1);
        for (auto& m : words) {
            // Only the pairs whose substitute occurs in this token are recorded on the match.
            for (const auto& pair : *sub) {
                if (token.find(pair.first) != TextView::npos) {
                    m.sub.push_back(pair);
                }
            }
            m.l33t = true;
            found_.emplace_back(static_cast<std::size_t>(sub - subs_.begin()), std::move(m));
        }
    }

    // `password_` is the original text, used only to tell which substitutes a token holds. The
    // walk reads `lower_`.
    TextView password_;
    TextView lower_;
    const UserDictionary& user_;
    // The order of `subs_` decides which agreeing substitution is "first", and the sort in
    // matches_from uses its indices.
    std::vector<Substitution> subs_;
    std::size_t i_ = 0;
    Substitution reading_;  // of the substitutes met since i_; itself where not mapped
    std::vector<std::pair<std::size_t, Match>> found_;
};

void l33t_matches(TextView password, TextView lower, const UserDictionary& user,
                  std::vector<Match>& out) {
    auto subs = enumerate_substitutions(password);
    // An empty first substitution means the password holds no substitute.
    if (subs.front().empty()) {
        return;
    }
    L33tSearch search(password, lower, user, std::move(subs));
    // One walk per start position, reusing the same substitutions.
    for (std::size_t i = 0; i < lower.size(); ++i) {
        search.matches_from(i, out);
    }
}

// ---- Keyboard patterns ------------------------------------------------------------------

struct GraphIndex {
    // Maps an ASCII character to its key in one graph; characters with no key stay null.
    std::array<const data::GraphKey*, 128> by_char{};
};

const GraphIndex& graph_index(int graph) {
    static const std::array<GraphIndex, data::kGraphCount> indexes = [] {
        std::array<GraphIndex, data::kGraphCount> result{};
        for (int g = 0; g < data::kGraphCount; ++g) {
            const auto& graph = data::kGraphs[g];
            for (std::size_t k = 0; k < graph.key_count; ++k) {
                result[g].by_char[graph.keys[k].key & 0x7F] = &graph.keys[k];
            }
        }
        return result;
    }();
    return indexes[graph];
}

bool is_shifted_char(char32_t c) {
    static constexpr std::u32string_view kShifted =
        U"~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
    return kShifted.find(c) != std::u32string_view::npos;
}

void spatial_matches_in(TextView password, int graph, std::vector<Match>& out) {
    const auto& index = graph_index(graph);
    // The first character's shift is counted only on the two keyboard graphs.
    const bool keyboard = graph == data::kQwerty || graph == data::kDvorak;
    const std::size_t n = password.size();
    std::size_t i = 0;
    while (i + 1 < n) {
        std::size_t j = i + 1;
        // The value -2 is no direction, so the first step always counts as a turn.
        int last_direction = -2;
        int turns = 0;
        int shifted_count = keyboard && is_shifted_char(password[i]) ? 1 : 0;
        while (true) {
            const char32_t prev = password[j - 1];
            const data::GraphKey* key = prev < 128 ? index.by_char[prev] : nullptr;
            bool found = false;
            if (j < n && key != nullptr) {
                const char32_t cur = password[j];
                // The first direction whose neighbour string holds the next character wins.
                // Position 1 in that string counts as a shifted key.
                for (int direction = 0; direction < key->slot_count; ++direction) {
                    const char* adjacent = key->neighbours[direction];
                    if (adjacent == nullptr) {
                        continue;
                    }
                    const std::string_view adj{adjacent};
                    const auto pos = cur < 128 ? adj.find(static_cast<char>(cur)) : adj.npos;
                    if (pos == adj.npos) {
                        continue;
                    }
                    found = true;
                    if (pos == 1) {
                        ++shifted_count;
                    }
                    // A turn is counted each time the direction differs from the step before.
                    if (last_direction != direction) {
                        ++turns;
                        last_direction = direction;
                    }
                    break;
                }
            }
            if (found) {
                ++j;
                continue;
            }
            // Chains of one or two keys are not patterns.
            if (j - i > 2) {
                Match m;
                m.pattern = Pattern::Spatial;
                m.i = i;
                m.j = j - 1;
                m.graph = graph;
                m.turns = turns;
                m.shifted_count = shifted_count;
                out.push_back(std::move(m));
            }
            // The next chain starts at the character that broke this one, so the chains of one
            // graph never overlap.
            i = j;
            break;
        }
    }
}

void spatial_matches(TextView password, std::vector<Match>& out) {
    std::vector<Match> found;
    // Matches are gathered per graph and then sorted, so the stable sort keeps graph order for
    // equal spans.
    for (int g = 0; g < data::kGraphCount; ++g) {
        spatial_matches_in(password, g, found);
    }
    sort_by_position(found);
    out.insert(out.end(), found.begin(), found.end());
}

// ---- Repeats ----------------------------------------------------------------------------

std::size_t copies_at(TextView s, std::size_t start, std::size_t len) {
    // Always at least 1, counting the unit itself. For example, "ababa" with a unit of length 2 at
    // 0 gives 2; the trailing "a" is no whole copy.
    std::size_t count = 1;
    const auto unit = s.substr(start, len);
    while (start + (count + 1) * len <= s.size() && s.substr(start + count * len, len) == unit) {
        ++count;
    }
    return count;
}

// Left to right: the leftmost start of a square, then its longest unit (greedy) and its
// shortest unit (lazy), each with as many copies as follow; the longer of the two repeats
// wins, the lazy one on a tie. The base of a greedy repeat is its shortest whole unit.
void repeat_matches(TextView password, const UserDictionary& user, std::vector<Match>& out) {
    SquareIndex squares(password);
    std::size_t from = 0;
    // If the square at 0 of "aabaab" has units 1 and 3, lazy gives 1 × 2 = 2 and greedy 3 × 2 = 6.
    // Greedy wins, and the base comes from primitive_root_length.
    while (const auto square = squares.next_from(from)) {
        const std::size_t s = square->start;
        const std::size_t lazy_total =
            square->shortest_unit * copies_at(password, s, square->shortest_unit);
        const std::size_t greedy_total =
            square->longest_unit * copies_at(password, s, square->longest_unit);
        std::size_t total = lazy_total;
        std::size_t base_len = square->shortest_unit;
        if (greedy_total > lazy_total) {
            total = greedy_total;
            base_len = primitive_root_length(password.substr(s, total));
        }
        // The base is at most half the repeat, so this recursion is at most log2 of the
        // length deep and all its bases together are no longer than the password.
        const auto base = password.substr(s, base_len);
        // The base is scored as a password of its own, with its own matches and best sequence.
        std::vector<Match> base_matches = omnimatch(base, user);
        const Analysis base_analysis = most_guessable_match_sequence(base, base_matches);
        Match m;
        m.pattern = Pattern::Repeat;
        m.i = s;
        m.j = s + total - 1;
        m.base_length = base_len;
        m.base_guesses = base_analysis.guesses;
        m.repeat_count = static_cast<double>(total) / static_cast<double>(base_len);
        out.push_back(std::move(m));
        // The search continues past this repeat, so repeats never overlap.
        from = s + total;
    }
}

// ---- Sequences --------------------------------------------------------------------------

constexpr long kMaxSequenceDelta = 5;

void sequence_matches(TextView password, std::vector<Match>& out) {
    const std::size_t n = password.size();
    // With fewer than two characters, no difference exists.
    if (n <= 1) {
        return;
    }
    auto add = [&](std::size_t i, std::size_t j, long delta) {
        // A run needs three or more characters, or two with a step of ±1. A step of 0 belongs to
        // repeats, and steps larger than 5 are rejected.
        if ((j - i > 1 || std::labs(delta) == 1) && delta != 0 &&
            std::labs(delta) <= kMaxSequenceDelta) {
            Match m;
            m.pattern = Pattern::Sequence;
            m.i = i;
            m.j = j;
            m.ascending = delta > 0;
            out.push_back(std::move(m));
        }
    };
    std::size_t i = 0;
    // Differences are between code points, so sequences work in any script. "abcx" has steps 1, 1,
    // 21, which gives "abc" ascending; "cx" is rejected with a step of 21.
    long last_delta = static_cast<long>(password[1]) - static_cast<long>(password[0]);
    for (std::size_t k = 1; k < n; ++k) {
        const long delta = static_cast<long>(password[k]) - static_cast<long>(password[k - 1]);
        if (delta == last_delta) {
            continue;
        }
        const std::size_t j = k - 1;
        add(i, j, last_delta);
        // Adjacent runs share their boundary character.
        i = j;
        last_delta = delta;
    }
    add(i, n - 1, last_delta);
}

// ---- Recent years -----------------------------------------------------------------------

// 19xx, 200x and 201x, left to right without overlaps.
void recent_year_matches(TextView password, std::vector<Match>& out) {
    const std::size_t n = password.size();
    std::size_t k = 0;
    while (k + 4 <= n) {
        const auto t = password.substr(k, 4);
        const bool digits = std::all_of(t.begin(), t.end(), is_digit);
        const bool recent =
            digits && ((t[0] == U'1' && t[1] == U'9') ||
                       (t[0] == U'2' && t[1] == U'0' && (t[2] == U'0' || t[2] == U'1')));
        if (!recent) {
            ++k;
            continue;
        }
        Match m;
        m.pattern = Pattern::Regex;
        m.i = k;
        m.j = k + 3;
        m.year = parse_digits(t);
        out.push_back(std::move(m));
        // Skipping the whole year keeps matches from overlapping. "19991" gives only 1999.
        k += 4;
    }
}

// ---- Dates ------------------------------------------------------------------------------

constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;

struct Dmy {
    int year;
    int month;
    int day;
};

// Day first is preferred, and the result is (day, month). For (5, 13), the first test fails and
// the swap gives day 13, month 5.
std::optional<std::pair<int, int>> day_month(int a, int b) {
    if (a >= 1 && a <= 31 && b >= 1 && b <= 12) {
        return std::pair{a, b};
    }
    if (b >= 1 && b <= 31 && a >= 1 && a <= 12) {
        return std::pair{b, a};
    }
    return std::nullopt;
}

// Two-digit years 51 to 99 become 19xx, and 0 to 50 become 20xx: 87 becomes 1987 and 12 becomes
// 2012.
int two_to_four_digit_year(int year) {
    if (year > 99) {
        return year;
    }
    return year > 50 ? year + 1900 : year + 2000;
}

std::optional<Dmy> ints_to_dmy(int a, int b, int c) {
    // The middle number is never the year, so it must be a plausible day or month.
    if (b > 31 || b <= 0) {
        return std::nullopt;
    }
    int over_12 = 0;
    int over_31 = 0;
    int under_1 = 0;
    for (int v : {a, b, c}) {
        // Any number from 100 to 999, or above 2050, fits no year, day or month.
        if ((v > 99 && v < kDateMinYear) || v > kDateMaxYear) {
            return std::nullopt;
        }
        over_31 += v > 31;
        over_12 += v > 12;
        under_1 += v <= 0;
    }
    // More than one number above 31, all three above 12, or more than one at or below 0 cannot
    // make a date.
    if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) {
        return std::nullopt;
    }
    // A four-digit year first, at the end or at the start; with one, the rest must be a
    // day and a month.
    const std::array<std::array<int, 3>, 2> splits{{{c, a, b}, {a, b, c}}};
    // A four-digit year is tried at the end first. Once one is found, no other split is tried,
    // even if the rest is no day and month. For example, (1, 2, 1991) gives day 1, month 2, year
    // 1991.
    for (const auto& [y, d1, d2] : splits) {
        if (y >= kDateMinYear && y <= kDateMaxYear) {
            const auto dm = day_month(d1, d2);
            if (!dm) {
                return std::nullopt;
            }
            return Dmy{y, dm->second, dm->first};
        }
    }
    // Then a two-digit year, again at the end first. For example, (12, 5, 87) gives day 12, month
    // 5, year 1987.
    for (const auto& [y, d1, d2] : splits) {
        if (const auto dm = day_month(d1, d2)) {
            return Dmy{two_to_four_digit_year(y), dm->second, dm->first};
        }
    }
    return std::nullopt;
}

std::size_t digit_run(TextView t, std::size_t from) {
    std::size_t k = from;
    while (k < t.size() && is_digit(t[k])) {
        ++k;
    }
    return k - from;
}

// d{1,4} sep d{1,2} sep d{1,4}, with the same separator twice.
std::optional<Dmy> date_with_separator(TextView t) {
    const std::size_t a = digit_run(t, 0);
    // `a >= t.size()` means no character is left for the separator.
    if (a < 1 || a > 4 || a >= t.size()) {
        return std::nullopt;
    }
    const char32_t sep = t[a];
    const bool separator_ok =
        is_space(sep) || sep == U'/' || sep == U'\\' || sep == U'_' || sep == U'.' || sep == U'-';
    if (!separator_ok) {
        return std::nullopt;
    }
    const std::size_t b = digit_run(t, a + 1);
    // The second separator must equal the first: "1/2-91" is no date.
    if (b < 1 || b > 2 || a + 1 + b >= t.size() || t[a + 1 + b] != sep) {
        return std::nullopt;
    }
    const std::size_t c_from = a + 2 + b;
    const std::size_t c = digit_run(t, c_from);
    // The third run must end exactly at the end of `t`. For example, "1/2/1991" gives a = 1, b =
    // 1, c_from = 4 and c = 4, which reaches size 8.
    if (c < 1 || c > 4 || c_from + c != t.size()) {
        return std::nullopt;
    }
    return ints_to_dmy(parse_digits(t.substr(0, a)), parse_digits(t.substr(a + 1, b)),
                       parse_digits(t.substr(c_from, c)));
}

// Ways of cutting an unseparated date of 4 to 8 digits into three numbers.
constexpr std::array<std::array<std::array<int, 2>, 4>, 9> kDateSplits{{
    {},
    {},
    {},
    {},
    {{{1, 2}, {2, 3}}},
    {{{1, 3}, {2, 3}}},
    {{{1, 2}, {2, 4}, {4, 5}}},
    {{{1, 3}, {2, 3}, {4, 5}, {4, 6}}},
    {{{2, 4}, {4, 6}}},
}};

// kDateSplits holds pairs {k, l} that cut `t` into [0, k), [k, l) and [l, end), and a zero pair
// ends the list. For length 6, {2, 4} reads "120587" as 12, 05, 87. The caller passes lengths 4 to
// 8 only.
std::optional<Dmy> date_without_separator(TextView t) {
    std::optional<Dmy> best;
    int best_distance = 0;
    for (const auto& [k, l] : kDateSplits[t.size()]) {
        if (k == 0) {
            break;
        }
        const auto dmy = ints_to_dmy(parse_digits(t.substr(0, k)), parse_digits(t.substr(k, l - k)),
                                     parse_digits(t.substr(l)));
        if (!dmy) {
            continue;
        }
        // The reading with the year nearest the reference year takes the fewest guesses.
        const int distance = std::abs(dmy->year - kReferenceYear);
        // On equal distances, the earlier split stays.
        if (!best || distance < best_distance) {
            best = dmy;
            best_distance = distance;
        }
    }
    return best;
}

void date_matches(TextView password, std::vector<Match>& out) {
    const std::size_t n = password.size();
    std::vector<Match> found;
    auto add = [&](std::size_t i, std::size_t j, const Dmy& dmy, bool separator) {
        Match m;
        m.pattern = Pattern::Date;
        m.i = i;
        m.j = j;
        m.year = dmy.year;
        m.has_separator = separator;
        found.push_back(std::move(m));
    };
    // Digit runs of 4 to 8 characters, as j runs from i + 3 to i + 7.
    for (std::size_t i = 0; i + 3 < n; ++i) {
        for (std::size_t j = i + 3; j < i + 8 && j < n; ++j) {
            const auto t = password.substr(i, j - i + 1);
            if (!std::all_of(t.begin(), t.end(), is_digit)) {
                continue;
            }
            if (const auto dmy = date_without_separator(t)) {
                add(i, j, *dmy, false);
            }
        }
    }
    // Lengths 6 to 10 with separators; date_with_separator checks every character itself.
    for (std::size_t i = 0; i + 5 < n; ++i) {
        for (std::size_t j = i + 5; j < i + 10 && j < n; ++j) {
            if (const auto dmy = date_with_separator(password.substr(i, j - i + 1))) {
                add(i, j, *dmy, true);
            }
        }
    }
    // A date inside a longer date is noise ("2015_06_04" also holds "15_06_04"). A date has
    // at most 10 code points, so only its neighbours in position order can hold it.
    constexpr std::size_t kLongestDate = 10;
    sort_by_position(found);
    const auto held_by_another = [&found](std::size_t k) {
        const Match& m = found[k];
        const auto holds = [&m](const Match& other) {
            return (other.i != m.i || other.j != m.j) && other.i <= m.i && other.j >= m.j;
        };
        // A holder starts at or before m.i and is at most 10 long, so the backward scan stops at
        // the first match that starts 10 or more before.
        for (std::size_t b = k; b-- > 0 && found[b].i + kLongestDate > m.i;) {
            if (holds(found[b])) {
                return true;
            }
        }
        // Among the later matches, only those with the same start can hold this one, and they come
        // in order of their ends.
        for (std::size_t f = k + 1; f < found.size() && found[f].i == m.i; ++f) {
            if (holds(found[f])) {
                return true;
            }
        }
        return false;
    };
    std::vector<Match> kept;
    for (std::size_t k = 0; k < found.size(); ++k) {
        if (!held_by_another(k)) {
            kept.push_back(found[k]);
        }
    }
    out.insert(out.end(), kept.begin(), kept.end());
}

}  // namespace

// ---- Public helpers ---------------------------------------------------------------------

int decimal_value(char32_t c) {
    // ASCII fast path; every other ASCII character is a non-digit.
    if (c < 0x80) {
        return c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1;
    }
    const auto* end = data::kDigitBlocks + data::kDigitBlockCount;
    // kDigitBlocks holds the sorted first code points of runs of ten digits, 0 to 9. A block that
    // starts at B gives B + 3 the value 3, and anything past B + 9 is no digit.
    const auto* it = std::upper_bound(data::kDigitBlocks, end, c);
    if (it == data::kDigitBlocks || c - *(it - 1) > 9) {
        return -1;
    }
    return static_cast<int>(c - *(it - 1));
}

bool is_digit(char32_t c) {
    return decimal_value(c) >= 0;
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) {
        return is_ascii_upper(c) ? c + 32 : c;
    }
    // kLower is sorted by `from`. A code point with no entry is its own lower case.
    const auto* end = data::kLower + data::kLowerCount;
    const auto* it = std::lower_bound(
        data::kLower, end, c, [](const data::CodeMap& m, char32_t v) { return m.from < v; });
    return it != end && it->from == c ? it->to : c;
}

bool is_upper(char32_t c) {
    if (c < 0x80) {
        return is_ascii_upper(c);
    }
    return in_ranges(c, data::kUpperRanges, data::kUpperRangeCount);
}

bool is_lower(char32_t c) {
    if (c < 0x80) {
        return is_ascii_lower(c);
    }
    return in_ranges(c, data::kLowerRanges, data::kLowerRangeCount);
}

namespace {

// Calls `emit` with each code point; a byte that starts no valid sequence gives one
// replacement character.
template <class Emit>
void for_each_code_point(std::string_view bytes, Emit&& emit) {
    std::size_t k = 0;
    while (k < bytes.size()) {
        // A lead byte of 0xC0, 0xC1, 0xF5 or above, or a continuation byte in lead position,
        // leaves `len` at 0 and so is invalid.
        const auto b0 = static_cast<unsigned char>(bytes[k]);
        std::size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            len = 1;
            c = b0;
        } else if (b0 >= 0xC2 && b0 < 0xE0) {
            len = 2;
            c = b0 & 0x1F;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 < 0xF0) {
            len = 3;
            c = b0 & 0x0F;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 < 0xF5) {
            len = 4;
            c = b0 & 0x07;
            min = 0x10000;
        }
        // A sequence cut off by the end of the input is invalid.
        bool valid = len != 0 && k + len <= bytes.size();
        for (std::size_t t = 1; valid && t < len; ++t) {
            const auto b = static_cast<unsigned char>(bytes[k + t]);
            valid = (b & 0xC0) == 0x80;
            c = (c << 6) | (b & 0x3F);
        }
        // Overlong forms (below `min`), values above U+10FFFF and surrogates are all rejected.
        valid = valid && c >= min && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (!valid) {
            emit(U'\uFFFD');
            // Only one byte is consumed, so the next bytes are tried as leads again. The bytes E2
            // 28 give U+FFFD and then '('.
            ++k;
            continue;
        }
        emit(c);
        k += len;
    }
}

}  // namespace

Text decode_utf8(std::string_view bytes) {
    Text out;
    // Each code point takes at least one byte, so the byte count bounds the size.
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&out](char32_t c) { out.push_back(c); });
    return out;
}

std::size_t count_code_points(std::string_view bytes) {
    std::size_t count = 0;
    for_each_code_point(bytes, [&count](char32_t) { ++count; });
    return count;
}

UserDictionary::UserDictionary(const std::vector<std::string>& inputs) {
    // Ranks start at 1, so 0 can mean "no input ends here". A repeated input ends at the same
    // node, which keeps its last rank. An empty input ranks only the root, which
    // dictionary_matches never checks.
    std::uint32_t rank = 0;
    for (const auto& input : inputs) {
        ++rank;
        std::uint32_t node = kRoot;
        for (const char32_t c : decode_utf8(input)) {
            const char32_t lower = to_lower(c);
            std::uint32_t next = child(node, lower);
            if (next == kNone) {
                // The new node's index is the current size. The child link is added before nodes_
                // grows, because growing can move the node that `nodes_[node]` refers to.
                next = static_cast<std::uint32_t>(nodes_.size());
                nodes_[node].children.emplace_back(lower, next);
                nodes_.emplace_back();
            }
            node = next;
        }
        // Keys are lower-cased code point by code point, as lower_into does, so the trie walks of
        // the lower-cased text meet them.
        nodes_[node].rank = rank;
    }
}

// Children are scanned in the order they were added.
std::uint32_t UserDictionary::child(std::uint32_t node, char32_t c) const {
    for (const auto& [key, next] : nodes_[node].children) {
        if (key == c) {
            return next;
        }
    }
    return kNone;
}

// The dictionary kinds search the lower-cased text. l33t, spatial, repeat, sequence, year and date
// matching read the original, where case and shift matter. repeat_matches calls back into
// omnimatch for each base.
std::vector<Match> omnimatch(TextView password, const UserDictionary& user) {
    WipedText lower;
    lower_into(password, lower.text());
    std::vector<Match> matches;
    dictionary_matches(lower.view(), user, matches);
    reverse_dictionary_matches(lower.view(), user, matches);
    l33t_matches(password, lower.view(), user, matches);
    spatial_matches(password, matches);
    repeat_matches(password, user, matches);
    sequence_matches(password, matches);
    recent_year_matches(password, matches);
    date_matches(password, matches);
    // The stable sort keeps the matcher order above for matches with the same span.
    sort_by_position(matches);
    return matches;
}

}  // namespace kestrune::zxcvbn
