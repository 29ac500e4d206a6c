// The strength estimator against the reference implementation of the method (Debian's
// python3-zxcvbn, run once for a whole corpus), and its behaviour on long inputs.
#include "zxcvbn.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "utf8.h"
#include "zxcvbn_data.h"

namespace kestrune::zxcvbn {
namespace {

// A password and the user inputs given with it to both our estimator and the reference.
struct Case {
    std::string password;
    std::vector<std::string> user_inputs;
};

// splitmix64: the same corpus on every machine.
class Rng {
  public:
    // The seed fixes the whole sequence, so each corpus is rebuilt identically on every run.
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    // Each call advances the state by a fixed step, then mixes the new state through two
    // xor-shift-multiply rounds and a final xor-shift. The state itself advances linearly; only
    // the output is mixed.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Requires n > 0, because the value is taken modulo n.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Inclusive at both ends: between(3, 16) has 14 possible results.
    int between(int lo, int hi) { return lo + static_cast<int>(below(hi - lo + 1)); }
    // chance(30) is true when a draw from 0 to 99 falls below 30, that is for 30 values out of
    // 100.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }

  private:
    std::uint64_t state_;
};

std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        utf8::append(out, c);
    }
    return out;
}

// Decodes with the estimator's own UTF-8 reader, so character counts here agree with the
// estimator's.
std::u32string widen(std::string_view s) {
    const Text t = decode_utf8(s);
    return {t.begin(), t.end()};
}

// Each dictionary's words in rank order, read back from the built-in data.
std::vector<std::vector<std::string>> ranked_lists() {
    std::vector<std::vector<std::string>> lists(data::kDictionaryCount);
    for (std::size_t k = 0; k < data::kWordCount; ++k) {
        // Word k is the slice of the blob between consecutive offsets, so kWordOffsets holds one
        // entry more than there are words.
        const std::string word(data::kWordBlob + data::kWordOffsets[k],
                               data::kWordOffsets[k + 1] - data::kWordOffsets[k]);
        // A word may be ranked in several dictionaries; its entries run from its own
        // kWordRankStart to the next word's.
        for (auto r = data::kWordRankStart[k]; r < data::kWordRankStart[k + 1]; ++r) {
            // Each entry packs the dictionary index in its top byte and a 1-based rank in its low
            // 24 bits. For example, dictionary 2, rank 5 puts the word at lists[2][4].
            auto& list = lists[data::kWordRanks[r] >> 24];
            const std::size_t rank = data::kWordRanks[r] & 0xFFFFFF;
            // A list grows to the largest rank seen so far, so a rank 10 read before ranks 1 to 9
            // leaves empty strings in their places until those words arrive.
            if (list.size() < rank) {
                list.resize(rank);
            }
            list[rank - 1] = word;
        }
    }
    return lists;
}

std::string capitalize(std::string w, Rng& rng) {
    // Five equally likely shapes: first letter raised, all letters raised, last letter raised,
    // each letter raised with a 40% chance, or unchanged.
    switch (rng.below(5)) {
        case 0:
            // w must not be empty. toupper works on single bytes, so in the default locale only
            // ASCII letters change and multibyte letters pass through.
            w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            break;
        case 1:
            std::transform(w.begin(), w.end(), w.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            break;
        case 2:
            w.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(w.back())));
            break;
        case 3:
            for (auto& c : w) {
                if (rng.chance(40)) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
            }
            break;
        default:
            break;
    }
    return w;
}

std::string leet(std::string w, Rng& rng) {
    // Each letter maps to one or more look-alikes; one of them is chosen uniformly when the 60%
    // chance fires.
    static const std::map<char, std::string> kSubs{
        {'a', "4@"},  {'b', "8"}, {'c', "({[<"}, {'e', "3"},  {'g', "69"}, {'i', "1!|"},
        {'l', "1|7"}, {'o', "0"}, {'s', "$5"},   {'t', "+7"}, {'x', "%"},  {'z', "2"}};
    for (auto& c : w) {
        // The lookup uses the lower-case form, so capital letters are replaced too, by the same
        // look-alikes.
        const auto it = kSubs.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (it != kSubs.end() && rng.chance(60)) {
            c = it->second[rng.below(it->second.size())];
        }
    }
    return w;
}

std::string digits(Rng& rng, int count) {
    std::string s;
    for (int k = 0; k < count; ++k) {
        s.push_back(static_cast<char>('0' + rng.below(10)));
    }
    return s;
}

std::string two_digits(int v) {
    // Pads one-digit values with a zero: 7 gives "07" and 12 gives "12".
    return (v < 10 ? "0" : "") + std::to_string(v);
}

std::string random_date(Rng& rng) {
    const int year = rng.between(1930, 2049);
    // One time in ten the month may reach 15 and the day 35, so some of these strings are not
    // valid dates.
    const int month = rng.between(1, rng.chance(90) ? 12 : 15);
    const int day = rng.between(1, rng.chance(90) ? 28 : 35);
    const std::string seps[] = {"/", "-", ".", "_", " ", "\\", ""};
    const std::string sep = seps[rng.below(7)];
    const std::string yy = two_digits(year % 100);
    // Half the time the year is written with two digits: 1988 becomes "88".
    const std::string y = rng.chance(50) ? std::to_string(year) : yy;
    const std::string d = rng.chance(50) ? two_digits(day) : std::to_string(day);
    const std::string m = rng.chance(50) ? two_digits(month) : std::to_string(month);
    switch (rng.below(3)) {
        case 0:
            return d + sep + m + sep + y;
        case 1:
            return m + sep + d + sep + y;
        default:
            return y + sep + m + sep + d;
    }
}

// A walk on one of the keyboard graphs: mostly straight on, sometimes a turn or a shift.
std::string keyboard_walk(Rng& rng) {
    // Picks a graph, a start key and a start direction. A direction is a slot index into the key's
    // neighbours, and a null slot means no neighbour that way.
    const int g = static_cast<int>(rng.below(data::kGraphCount));
    const auto& graph = data::kGraphs[g];
    const auto* key = &graph.keys[rng.below(graph.key_count)];
    const int length = rng.between(3, 16);
    std::string out(1, static_cast<char>(key->key));
    int direction = static_cast<int>(rng.below(key->slot_count));
    for (int k = 1; k < length; ++k) {
        // Turns one step in four, or whenever going straight on would leave the graph. A key with
        // no neighbours at all ends the walk early.
        if (key->neighbours[direction] == nullptr || rng.chance(25)) {
            std::vector<int> open;
            for (int d = 0; d < key->slot_count; ++d) {
                if (key->neighbours[d] != nullptr) {
                    open.push_back(d);
                }
            }
            if (open.empty()) {
                break;
            }
            direction = rng.pick(open);
        }
        const std::string_view adj = key->neighbours[direction];
        // When a neighbour entry has two characters, one step in five emits the second one instead
        // of the first.
        const char next = adj.size() > 1 && rng.chance(20) ? adj[1] : adj[0];
        out.push_back(next);
        // The walk always continues from the key named by the entry's first character. If that
        // character is not a key of the graph, the walk stops.
        const auto* found = std::find_if(
            graph.keys, graph.keys + graph.key_count,
            [&](const data::GraphKey& gk) { return gk.key == static_cast<unsigned char>(adj[0]); });
        if (found == graph.keys + graph.key_count) {
            break;
        }
        key = found;
    }
    return out;
}

// Draws code points rather than bytes, so a non-ASCII alphabet gives valid UTF-8 of exactly length
// characters.
std::string random_string(Rng& rng, const std::u32string& alphabet, int length) {
    std::u32string s;
    for (int k = 0; k < length; ++k) {
        s.push_back(alphabet[rng.below(alphabet.size())]);
    }
    return utf8(s);
}

std::string limit(const std::string& s, std::size_t max_chars = 40) {
    const auto wide = widen(s);
    // Cuts at max_chars code points, never inside a multibyte character.
    return wide.size() <= max_chars ? s : utf8(wide.substr(0, max_chars));
}

std::vector<Case> build_corpus() {
    // A fixed seed, so both estimators see the same corpus on every run.
    Rng rng(20160810);
    const auto lists = ranked_lists();
    const auto& passwords = lists[0];
    const auto& wiki = lists[1];
    const auto& female = lists[2];
    const auto& surnames = lists[3];
    const auto& tv = lists[4];
    const auto& male = lists[5];
    // Draws from the top ranks of a list; min keeps the bound inside lists shorter than top.
    auto from = [&](const std::vector<std::string>& list, std::size_t top) -> const std::string& {
        return list[rng.below(std::min(top, list.size()))];
    };
    const std::vector<std::string> symbols{"!", "?", "#", "$", "%", "&", "*", ".", "@", "_", "-"};

    std::vector<Case> corpus;
    // Drops a repeat of the same password with the same inputs, so each case is checked once; the
    // same password with different inputs is kept.
    std::set<std::pair<std::string, std::vector<std::string>>> seen;
    auto add = [&](const std::string& p, std::vector<std::string> inputs = {}) {
        // The cut to 40 code points happens before the duplicate check, so two strings sharing
        // their first 40 characters count as one case. Empty results are skipped.
        const std::string password = limit(p);
        if (!password.empty() && seen.emplace(password, inputs).second) {
            corpus.push_back({password, std::move(inputs)});
        }
    };

    // Fixed cases, among them the policy test's fixtures.
    for (const char* p : {"correcthorse",
                          "Baseball2024!",
                          "correcthorsebatterystaple",
                          "Tr0ub4dour&3",
                          "P@ssw0rd",
                          "qwerty",
                          "1qaz2wsx",
                          "qazwsx",
                          "zaqwsxcderfv",
                          "poiuytrewq",
                          "147258369",
                          "7894561230",
                          "!@#$%^&*()",
                          "asdfghjkl;'",
                          "zxcvbnm,./",
                          "abcabcabc",
                          "aaaaaaaa",
                          "abcdef",
                          "zyxwvu",
                          "13579",
                          "2468",
                          "aceg",
                          "11/11/1991",
                          "1991-11-11",
                          "19911111",
                          "111191",
                          "2015_06_04",
                          "1/1/91",
                          "01.01.2000",
                          "1987",
                          "2017",
                          "2050",
                          "ilovemydog12",
                          "monkeymonkey1",
                          "Xk9#mQ2!vLp7@Rw",
                          "thequickbrownfox",
                          "horsebattery",
                          "Password1234",
                          "p4$$w0rd",
                          "drowssap",
                          "ydnew",
                          "JOHNSMITH",
                          "jOhNsMiTh",
                          "sh!tty",
                          "l1nk3d1n",
                          "a",
                          "1",
                          "!",
                          "ab",
                          "ba",
                          "aab",
                          "0000",
                          "0123456789",
                          "9876543210",
                          "qwer1234",
                          "Qwerty123!",
                          "1q2w3e4r",
                          "trustno1",
                          "letmein",
                          "dragon1990",
                          "iloveyou!",
                          "S3cur1ty",
                          "mot de passe",
                          "été2020",
                          "pässwörd",
                          "пароль123",
                          "密码密码",
                          "🔒🔒🔒",
                          "Éloïse1985",
                          "Müller!!",
                          "ñandú",
                          "çàéèù",
                          "αβγδε",
                          "абвгд",
                          "ΑΒΓΔ",
                          "日本語のパスワード",
                          "kelvin\u212Ak",
                          "١٩٩٠",
                          "１９９０/１２/２５",
                          "١٢٣٤٥",
                          "２０１５abc",
                          "१२/०५/८७",
                          "ǅemal",
                          "ᏣᎳᎩ"}) {
        add(p);
    }
    // The 400 most common passwords in rank order, then random draws deeper in the lists.
    for (std::size_t r = 0; r < 400; ++r) {
        add(passwords[r]);
    }
    for (int k = 0; k < 200; ++k) {
        add(from(passwords, 30000));
    }
    for (int k = 0; k < 150; ++k) {
        add(from(wiki, 30000));
    }
    for (int k = 0; k < 400; ++k) {
        add(capitalize(from(rng.chance(50) ? wiki : passwords, 20000), rng));
    }
    for (int k = 0; k < 400; ++k) {
        std::string w = from(rng.chance(50) ? wiki : passwords, 10000);
        if (rng.chance(30)) {
            w = capitalize(w, rng);
        }
        add(leet(w, rng) + (rng.chance(30) ? digits(rng, rng.between(1, 4)) : ""));
    }
    for (int k = 0; k < 150; ++k) {
        std::string w = from(rng.chance(50) ? wiki : passwords, 5000);
        std::reverse(w.begin(), w.end());
        add(rng.chance(30) ? capitalize(w, rng) : w);
    }
    for (int k = 0; k < 320; ++k) {
        add(keyboard_walk(rng) + (rng.chance(20) ? keyboard_walk(rng) : ""));
    }
    for (int k = 0; k < 60; ++k) {
        // One printable ASCII character repeated 2 to 40 times.
        add(std::string(rng.between(2, 40), static_cast<char>(rng.between(33, 126))));
    }
    for (int k = 0; k < 100; ++k) {
        // A unit of 2 to 5 characters repeated 2 to 8 times, for repeats of multi-character bases.
        const std::string unit = random_string(rng, U"abcxyz123!@ABC", rng.between(2, 5));
        std::string s;
        for (int r = rng.between(2, 8); r > 0; --r) {
            s += unit;
        }
        add(s);
    }
    for (int k = 0; k < 80; ++k) {
        const std::string w = from(rng.chance(50) ? wiki : passwords, 3000);
        // A word two or three times in a row, sometimes followed by two digits.
        std::string s = w + w + (rng.chance(50) ? w : "");
        add(rng.chance(30) ? s + digits(rng, 2) : s);
    }
    for (int k = 0; k < 40; ++k) {
        add(std::string(rng.between(2, 6), 'a' + static_cast<char>(rng.below(26))) +
            std::string(rng.between(2, 6), '0' + static_cast<char>(rng.below(10))));
    }
    for (int k = 0; k < 180; ++k) {
        // Runs of evenly spaced code points from ASCII and non-ASCII starts. The step is 1 seven
        // times in ten, otherwise 2 to 6, and it goes upward seven times in ten, otherwise
        // downward.
        const std::u32string starts[] = {U"a", U"A", U"0",      U"z",      U"k",
                                         U"Q", U"5", U"\u03B1", U"\u0430", U"!"};
        char32_t c = starts[rng.below(10)][0];
        const int delta = (rng.chance(70) ? 1 : rng.between(2, 6)) * (rng.chance(70) ? 1 : -1);
        std::u32string s;
        for (int n = rng.between(2, 20); n > 0; --n) {
            s.push_back(c);
            c = static_cast<char32_t>(static_cast<long>(c) + delta);
            // A downward run stops before it leaves the printable range. From "5" with a step of
            // -6 it gives "5/)#" and stops. Starts are at least 33 and steps at most 6, so the
            // value never wraps below zero.
            if (c < 33) {
                break;
            }
        }
        add(rng.chance(30) ? from(wiki, 2000) + utf8(s) : utf8(s));
    }
    for (int k = 0; k < 60; ++k) {
        add(std::to_string(rng.between(1900, 2030)));
    }
    for (int k = 0; k < 80; ++k) {
        add(from(wiki, 5000) + std::to_string(rng.between(1950, 2025)) +
            (rng.chance(30) ? rng.pick(symbols) : ""));
    }
    for (int k = 0; k < 260; ++k) {
        // A date alone, after a female name, or before a symbol and a word.
        const std::string date = random_date(rng);
        switch (rng.below(3)) {
            case 0:
                add(date);
                break;
            case 1:
                add(from(female, 3000) + date);
                break;
            default:
                add(date + rng.pick(symbols) + from(wiki, 5000));
                break;
        }
    }
    for (int k = 0; k < 220; ++k) {
        const std::string first = rng.chance(50) ? from(female, 3000) : from(male, 900);
        switch (rng.below(4)) {
            case 0:
                add(capitalize(first, rng) + digits(rng, rng.between(0, 4)));
                break;
            case 1:
                add(first + from(surnames, 5000));
                break;
            case 2:
                add(capitalize(from(surnames, 10000), rng));
                break;
            default:
                add(from(tv, 10000) + rng.pick(symbols) + digits(rng, 2));
                break;
        }
    }
    const std::u32string lower = U"abcdefghijklmnopqrstuvwxyz";
    const std::u32string alnum = lower + U"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::u32string printable;
    for (char32_t c = 32; c < 127; ++c) {
        printable.push_back(c);
    }
    // Letters and symbols from several scripts, of two-, three- and four-byte UTF-8 lengths.
    const std::u32string foreign =
        U"éèêëàâäôöûüçñßÉÈÀÇÑøåæœ\u03B1\u03B2\u03B3\u03B4\u03BB\u03C0\u0430\u0431\u0432\u0433"
        U"\u0434\u0436\u044F\u0416\u042F\u4E2D\u6587\u5BC6\u7801\u3042\u3044\u0627\u0644"
        U"\u05D0\u05D1\U0001F512\U0001F600\u20AC\u00A0\u2014";
    for (int k = 0; k < 330; ++k) {
        const std::u32string* alphabets[] = {&lower, &alnum, &printable};
        add(random_string(rng, *alphabets[rng.below(3)], rng.between(1, 40)));
    }
    for (int k = 0; k < 160; ++k) {
        std::string s = random_string(rng, foreign, rng.between(1, 12));
        if (rng.chance(50)) {
            s = from(wiki, 5000) + s + digits(rng, rng.between(0, 4));
        }
        add(s);
    }
    // Each set is given as user inputs with every password made from its words; a set may repeat a
    // word.
    const std::vector<std::vector<std::string>> input_sets{
        {"alice", "dupont", "alice.dupont@example.org"},
        {"Kestrune", "chiffrement"},
        {"Éloïse", "Müller", "1985"},
        {"jean-pierre", "marseille", "Martin"},
        {"bob", "bob", "robert"},
        {"Zoë", "Ångström"}};
    for (int k = 0; k < 240; ++k) {
        const auto& inputs = input_sets[rng.below(input_sets.size())];
        std::string w = inputs[rng.below(inputs.size())];
        switch (rng.below(5)) {
            case 0:
                w = capitalize(w, rng);
                break;
            case 1:
                w = leet(w, rng);
                break;
            case 2:
                std::reverse(w.begin(), w.end());
                // Reversing bytes can break a multibyte character. When the reversed bytes no
                // longer re-encode to themselves, the set's first word is used unreversed instead.
                if (!widen(w).empty() && utf8(widen(w)) != w) {
                    w = inputs[0];
                }
                break;
            case 3:
                w += inputs[rng.below(inputs.size())];
                break;
            default:
                w = from(wiki, 3000) + w;
                break;
        }
        add(w + (rng.chance(50) ? digits(rng, rng.between(1, 4)) : ""), inputs);
    }
    for (int k = 0; k < 420; ++k) {
        std::string s;
        const int words = rng.between(2, 4);
        // Passphrases of two to four words, sometimes joined by a space or a symbol, sometimes
        // with trailing digits.
        for (int n = 0; n < words; ++n) {
            if (n > 0 && rng.chance(30)) {
                s += rng.chance(50) ? " " : rng.pick(symbols);
            }
            std::string w = from(rng.chance(60) ? wiki : passwords, 20000);
            s += rng.chance(20) ? capitalize(w, rng) : w;
        }
        if (rng.chance(40)) {
            s += digits(rng, rng.between(1, 4));
        }
        add(s);
    }
    return corpus;
}

// `unit` repeated, then cut, to `length` code points.
std::string repeated(std::string_view unit, std::size_t length) {
    // unit must not be empty, since an empty wide string would keep the loop from ending.
    const std::u32string wide = widen(unit);
    std::u32string s;
    while (s.size() < length) {
        s += wide;
    }
    // The last copy may be cut short: repeated("abc", 200) is 66 copies followed by "ab".
    return utf8(s.substr(0, length));
}

// Long passwords made of weak pieces, up to 400 code points (where the reference still takes
// seconds, not minutes; each case costs it up to a few): repeats, rows, dates, words, and
// random text around them.
std::vector<Case> build_long_corpus() {
    constexpr std::size_t kLong = 400;
    Rng rng(5551212);
    const auto lists = ranked_lists();
    const auto& passwords = lists[0];
    const auto& wiki = lists[1];
    auto from = [&](const std::vector<std::string>& list, std::size_t top) -> const std::string& {
        return list[rng.below(std::min(top, list.size()))];
    };
    std::u32string printable;
    for (char32_t c = 32; c < 127; ++c) {
        printable.push_back(c);
    }
    const std::u32string alnum = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

    std::vector<Case> corpus;
    // Unlike the short corpus, there is no duplicate check, and the cut is at 400 code points.
    auto add = [&](const std::string& p, std::vector<std::string> inputs = {}) {
        corpus.push_back({limit(p, kLong), std::move(inputs)});
    };
    // Weak pieces repeated just past 100 code points.
    add(repeated("1234567890", 110));
    add(repeated("password", 104));
    add(repeated("qwerty", 102));
    add(repeated("a", 112));
    add(repeated("Password1!", 120));
    // Repeated words, numbers, keyboard rows and symbols, line breaks included.
    for (const char* unit : {"password", "monkey", "Dragon", "1234567890", "2580", "0", "abc123",
                             "qwertyuiop", "asdfghjkl;", "1qaz2wsx", "7894561230", "p@ssw0rd",
                             "P4$$w0rd!", "é", "密码", "abc\n", "Tr0ub4dour&3", "ab"}) {
        add(repeated(unit, kLong));
    }
    // A single break in a long repeat: 200 code points of "abc", then "abd", then 197 more, 400 in
    // all.
    add(repeated("abc", 200) + "abd" + repeated("abc", 197));
    add(repeated("a", 399) + "b");
    add(repeated("abcdefghijklmnopqrstuvwxyz", kLong));
    // Years and dates in a row.
    std::string years;
    // A hundred four-digit years, 400 characters.
    for (int y = 1950; y < 2050; ++y) {
        years += std::to_string(y);
    }
    add(years);
    std::string dates;
    // Each entry is 11 characters with its trailing space. The day cycles from 1 to 28, the month
    // follows from the day, and the year runs from 1951 to 1978. The loop stops at the first
    // length of 400 or more, and add cuts the rest.
    for (int d = 1; dates.size() < kLong; d = d % 28 + 1) {
        dates += two_digits(d) + "/" + two_digits(d % 12 + 1) + "/19" + two_digits(50 + d) + " ";
    }
    add(dates);
    std::string days;
    while (days.size() < kLong) {
        days += random_date(rng);
    }
    add(days);
    // l33t words, joined words, keyboard walks.
    for (int k = 0; k < 3; ++k) {
        std::string s;
        // The loop tests bytes, not code points; add then cuts the result to 400 code points.
        while (s.size() < kLong) {
            s += leet(capitalize(from(rng.chance(50) ? wiki : passwords, 2000), rng), rng);
        }
        add(s);
    }
    for (int k = 0; k < 4; ++k) {
        std::string s;
        while (s.size() < kLong) {
            // Words are joined directly, except in the fourth string, where they are separated by
            // spaces.
            s += (k == 3 && !s.empty() ? " " : "") + from(rng.chance(60) ? wiki : passwords, 20000);
        }
        add(s);
    }
    std::string walks;
    while (walks.size() < kLong) {
        walks += keyboard_walk(rng);
    }
    add(walks);
    // A long shape followed by random characters, and random text alone.
    add(repeated("password", 200) + random_string(rng, printable, 120));
    add(repeated("a", 300) + random_string(rng, alnum, 100));
    add(repeated("qwertyuiop", 160) + random_string(rng, alnum, 240));
    add(random_string(rng, printable, 150));  // the reference's l33t search grows fast here
    add(random_string(rng, alnum, kLong));
    add(random_string(rng, U"abcdefghijklmnopqrstuvwxyz", 300));
    add(random_string(rng, U"ab", kLong));
    add(random_string(rng, U"éèàçœ\u03B1\u0430\u4E2D\U0001F512", 200));
    // The user's own words, repeated.
    add(repeated("kestrune", kLong), {"Kestrune"});
    add(repeated("alice1985", kLong), {"alice", "dupont", "1985"});
    return corpus;
}

// Writes two hex digits per byte, so passwords containing tabs, newlines or any byte pass through
// the line-and-tab file intact: "é" becomes "c3a9".
std::string to_hex(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

struct Outcome {
    int score = -1;
    std::string warning;
    std::string suggestions;  // joined by U+001F
    bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> run_oracle(const std::vector<Case>& corpus) {
    ScratchDir dir;
    {
        // Scoped so that the file is flushed and closed before the command reads it.
        std::ofstream in(dir.path() / "in.txt", std::ios::binary);
        for (const auto& c : corpus) {
            in << to_hex(c.password);
            for (const auto& input : c.user_inputs) {
                in << '\t' << to_hex(input);
            }
            in << '\n';
        }
    }
    // The interpreter and the script path come from build macros. The script reads one case per
    // line and must write one outcome per line, in the same order.
    const std::string command = std::string(KESTRUNE_PYTHON) + " " + KESTRUNE_ZXCVBN_ORACLE +
                                " < " + (dir.path() / "in.txt").string() + " > " +
                                (dir.path() / "out.txt").string();
    const int status = std::system(command.c_str());
    if (status != 0) {
        // A failed run fails the test and returns no outcomes, which the caller's size check then
        // also reports.
        ADD_FAILURE() << "the reference estimator (python3-zxcvbn) did not run: " << command;
        return {};
    }
    std::vector<Outcome> outcomes;
    std::ifstream out(dir.path() / "out.txt", std::ios::binary);
    std::string line;
    while (std::getline(out, line)) {
        Outcome o;
        // Each output line holds the score, a tab, the warning, a tab, and the suggestions joined
        // by U+001F. An empty warning leaves two adjacent tabs, which yields an empty string.
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        o.score = std::stoi(line.substr(0, tab1));
        o.warning = line.substr(tab1 + 1, tab2 - tab1 - 1);
        o.suggestions = line.substr(tab2 + 1);
        outcomes.push_back(std::move(o));
    }
    return outcomes;
}

// Puts our estimate in the reference's form: a missing warning becomes an empty string and
// suggestions are joined by U+001F, so equal results compare equal.
Outcome ours(const Case& c) {
    const Estimate e = estimate_strength(c.password, c.user_inputs);
    Outcome o;
    o.score = e.score;
    if (e.feedback.warning) {
        o.warning = e.feedback.warning->text;
    }
    for (std::size_t k = 0; k < e.feedback.suggestions.size(); ++k) {
        o.suggestions += (k ? "\x1f" : "") + std::string(e.feedback.suggestions[k].text);
    }
    return o;
}

std::string show(const Outcome& o) {
    // A readable form for failure messages, with the separator shown as " | ".
    std::string s = std::to_string(o.score) + " warning \"" + o.warning + "\" suggestions [";
    for (char c : o.suggestions) {
        s += c == '\x1f' ? std::string(" | ") : std::string(1, c);
    }
    return s + "]";
}

// Every case's score, warning and suggestions against the reference's.
void expect_same_as_reference(const std::vector<Case>& corpus) {
    const auto reference = run_oracle(corpus);
    // The reference must answer every case in order, since outcomes are paired with cases by
    // index.
    ASSERT_EQ(reference.size(), corpus.size());
    for (std::size_t k = 0; k < corpus.size(); ++k) {
        const Outcome mine = ours(corpus[k]);
        const Outcome& theirs = reference[k];
        if (mine == theirs) {
            continue;
        }
        std::string inputs;
        for (const auto& input : corpus[k].user_inputs) {
            inputs += " \"" + input + "\"";
        }
        // Names the score when the scores differ; otherwise the difference lies in the warning or
        // the suggestions.
        ADD_FAILURE() << (mine.score != theirs.score ? "score" : "feedback")
                      << " differs: password \"" << corpus[k].password << "\" inputs [" << inputs
                      << " ]\n  ours:      " << show(mine) << "\n  reference: " << show(theirs);
    }
}

TEST(ZxcvbnOracle, ScoresAndFeedbackMatchTheReference) {
    const auto corpus = build_corpus();
    // Checks the size after duplicates and empty strings are dropped, so a generator change that
    // collapses many cases is noticed.
    ASSERT_GE(corpus.size(), 3000u);
    expect_same_as_reference(corpus);
}

TEST(ZxcvbnOracle, LongShapesMatchTheReference) {
    expect_same_as_reference(build_long_corpus());
}

// Past the reference's reach: a repeat of the whole password costs its base's guesses times
// the number of copies, plus one ("a": 12, "qwertyuiop": 23, "password": 3), so 10,000
// characters of a weak piece stay weak; random text is strong and gets no feedback.
TEST(ZxcvbnLongInput, TenThousandCharactersKeepTheMethod) {
    struct LongCase {
        std::string password;
        int score;
        std::string_view warning_code;
    };
    Rng rng(10000);
    std::u32string printable;
    for (char32_t c = 33; c < 127; ++c) {
        printable.push_back(c);
    }
    const std::vector<LongCase> cases{
        {repeated("a", 10000), 1, "repeated_character"},         // 120,001 guesses
        {repeated("é", 10000), 1, "repeated_character"},         // 120,001
        {repeated("qwertyuiop", 10000), 1, "repeated_pattern"},  // 23,001
        {repeated("password", 10000), 1, "repeated_pattern"},    // 3,751
        {repeated("abc\n", 10000), 4, ""},                       // no repeat spans a line break
        {random_string(rng, printable, 10000), 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(limit(c.password, 20) + "… (" + std::to_string(widen(c.password).size()) +
                     " code points)");
        const Estimate e = estimate_strength(c.password, {});
        EXPECT_EQ(e.score, c.score);
        EXPECT_EQ(e.feedback.warning ? e.feedback.warning->code : std::string_view{},
                  c.warning_code);
        // Above score 2, the estimator must give no suggestions.
        if (e.score > 2) {
            EXPECT_TRUE(e.feedback.suggestions.empty());
        }
    }
}

TEST(ZxcvbnMessages, IdentifiersAreUniqueSnakeCase) {
    // Lower-case words of letters and digits, starting with a letter and joined by single
    // underscores.
    const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    std::set<std::string_view> codes;
    std::set<std::string_view> texts;
    auto all = all_warnings();
    const auto suggestions = all_suggestions();
    all.insert(all.end(), suggestions.begin(), suggestions.end());
    for (const auto& m : all) {
        SCOPED_TRACE(std::string(m.code));
        EXPECT_TRUE(std::regex_match(std::string(m.code), snake));
        // Identifiers and texts must each be unique across warnings and suggestions taken
        // together.
        EXPECT_TRUE(codes.insert(m.code).second);
        EXPECT_TRUE(texts.insert(m.text).second);
    }
}

}  // namespace
}  // namespace kestrune::zxcvbn
