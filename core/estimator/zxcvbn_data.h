// Built-in data of the strength estimator, generated at build time (tools/gen_zxcvbn_data.py)
// from the frequency lists and keyboard graphs of the python3-zxcvbn package.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::zxcvbn::data {

// The ranked dictionaries, in their fixed order.
inline constexpr int kDictionaryCount = 6;
inline constexpr const char* kDictionaryNames[kDictionaryCount] = {
    "passwords", "english_wikipedia", "female_names", "surnames", "us_tv_and_film", "male_names"};

// Every word of every dictionary once, sorted bytewise and concatenated; word k spans
// kWordBlob[kWordOffsets[k], kWordOffsets[k + 1]). Its ranks are
// kWordRanks[kWordRankStart[k], kWordRankStart[k + 1]), each (dictionary << 24) | rank.
extern const std::size_t kWordCount;
extern const char kWordBlob[];
extern const std::uint32_t kWordOffsets[];
extern const std::uint32_t kWordRankStart[];
extern const std::uint32_t kWordRanks[];

// A key and its neighbours, one slot per direction; a slot holds the unshifted and, when
// there is one, the shifted character, or nullptr where the key has no neighbour.
struct GraphKey {
    char32_t key;
    int slot_count;
    const char* neighbours[8];
};

struct Graph {
    const GraphKey* keys;
    std::size_t key_count;
};

inline constexpr int kGraphCount = 4;
enum GraphId { kQwerty = 0, kDvorak = 1, kKeypad = 2, kMacKeypad = 3 };
extern const Graph kGraphs[kGraphCount];

// Case tables of the Unicode database: single code point lowercase mappings, and the
// code points that count as upper- and lower-case letters.
struct CodeMap {
    char32_t from;
    char32_t to;
};
struct CodeRange {
    char32_t first;
    char32_t last;
};
extern const std::size_t kLowerCount;
extern const CodeMap kLower[];
extern const std::size_t kUpperRangeCount;
extern const CodeRange kUpperRanges[];
extern const std::size_t kLowerRangeCount;
extern const CodeRange kLowerRanges[];

// First code points of the runs of decimal digits 0 to 9, ascending.
extern const std::size_t kDigitBlockCount;
extern const char32_t kDigitBlocks[];

}  // namespace kestrune::zxcvbn::data
