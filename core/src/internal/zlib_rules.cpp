/*
 * Reads DEFLATE block headers and Huffman-coded symbols under zlib's acceptance rules, so that a
 * block is refused here exactly where zlib would refuse it. HuffCode::build turns code lengths
 * into a two-level lookup table whose unassigned slots hold Invalid entries. read_dynamic_header
 * builds the code-length code first, then decodes the literal/length and distance lengths with it
 * into the caller's BlockCodes. read_block_header dispatches on the block type, and decode_symbols
 * then walks one Huffman block with those codes or with fixed_codes(). Every function takes a
 * caller-owned BitInput and leaves it just past what it consumed.
 */
#include "zlib_rules.h"

#include <algorithm>

namespace kestrune::deflate {

namespace {

// Extra bits per length symbol, indexed by symbol minus 257; kLengthBase holds the matching
// smallest lengths. Symbol 265 (index 8) has base 11 and one extra bit, so it stands for 11 or 12.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Extra bits per distance symbol 0-29, paired with kDistBase: symbol 4 has base 5 and one extra
// bit, covering distances 5 and 6.
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// A dynamic header lists the code-length code's lengths in this order; the i-th 3-bit value is
// stored at this index, and any symbol not listed keeps length zero.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr unsigned kMaxCodeBits = 15;

// The bits field counts the codeword plus the symbol's extra bits, so one drop(entry.bits())
// consumes both. Symbols a code may not use get the default Invalid entry; that is how
// literal/length 286-287 and distance 30-31 are refused when read.
Entry make_entry(unsigned symbol, unsigned length, CodeKind kind) {
    const auto bits = [length](unsigned extra) { return length + extra; };
    const unsigned sym = symbol;
    switch (kind) {
        // Code-length symbols 0-18 carry no extra bits in the entry; read_dynamic_header reads the
        // repeat counts of 16-18 itself.
        case CodeKind::CodeLengths:
            return {bits(0), SymbolKind::Literal, sym};
        case CodeKind::Litlen:
            if (symbol < 256) {
                return {bits(0), SymbolKind::Literal, sym};
            }
            if (symbol == 256) {
                return {bits(0), SymbolKind::End, sym};
            }
            if (symbol < 286) {
                return {bits(kLengthExtra[symbol - 257]), SymbolKind::Length, sym};
            }
            return {};  // 286-287: only the fixed code has them, and zlib refuses them
        case CodeKind::Dist:
            if (symbol < 30) {
                return {bits(kDistExtra[symbol]), SymbolKind::Length, sym};
            }
            return {};
    }
    return {};
}

}  // namespace

// Counts the lengths, checks the code against zlib's rules, orders the symbols canonically, then
// writes each codeword's entry into every table slot it matches; `complete` records whether every
// codeword is taken.
template <unsigned RootBits, unsigned Symbols, unsigned Extra>
bool HuffCode<RootBits, Symbols, Extra>::build(const std::uint8_t* lengths, unsigned n,
                                               CodeKind code_kind) {
    static_assert(Symbols <= 288);
    kind = code_kind;
    constexpr std::size_t kRootSize = std::size_t{1} << RootBits;
    // Every root slot starts Invalid, so codewords left unassigned by an incomplete or empty code
    // decode as Invalid and make decode_symbols fail.
    std::fill_n(table.begin(), kRootSize, Entry{});
    std::array<std::uint16_t, kMaxCodeBits + 1> count{};
    for (unsigned s = 0; s < n; ++s) {
        ++count[lengths[s]];
    }
    // Length zero marks an unused symbol, which takes no codeword.
    count[0] = 0;
    unsigned max = kMaxCodeBits;
    while (max > 0 && count[max] == 0) {
        --max;
    }
    complete = false;
    if (max == 0) {
        // An empty code-length code gives only zero lengths: the end-of-block code is missing.
        return kind != CodeKind::CodeLengths;
    }
    // `left` is the number of free codewords at each length. For lengths {1, 2, 2}: after length
    // 1, 2·1−1 = 1; after length 2, 2·1−2 = 0, so the code is complete. A negative value means
    // more codewords than exist.
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        left = 2 * left - count[len];
        if (left < 0) {
            return false;
        }
    }
    // An incomplete code passes only when its longest codeword is one bit, that is a single
    // one-bit codeword; the code-length code must always be complete.
    if (left > 0 && (kind == CodeKind::CodeLengths || max != 1)) {
        return false;
    }
    complete = left == 0;
    // Symbols in canonical order: by length, then by value.
    std::array<std::uint16_t, kMaxCodeBits + 2> offset{};
    // offset[len] becomes the first position in `sorted` for length len; the filling loop advances
    // it, a counting sort that keeps symbols ascending within each length.
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
    }
    std::array<std::uint16_t, Symbols> sorted{};
    for (unsigned s = 0; s < n; ++s) {
        if (lengths[s] != 0) {
            sorted[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
        }
    }
    std::size_t used = kRootSize;
    std::size_t sub_start = 0;
    std::uint32_t sub_prefix = ~std::uint32_t{0};
    std::uint32_t code = 0;  // the canonical codeword, first bit highest
    unsigned index = 0;
    std::array<std::uint16_t, kMaxCodeBits + 1> remaining = count;
    // Shifting at each new length continues the canonical sequence: the first code of length len+1
    // is (last code of length len + 1)·2.
    for (unsigned len = 1; len <= max; ++len, code <<= 1) {
        for (unsigned k = 0; k < count[len]; ++k, ++code, --remaining[len]) {
            const unsigned symbol = sorted[index++];
            // Input is read least significant bit first while codewords are defined first bit
            // highest, so the table index is the codeword reversed.
            std::uint32_t reversed = 0;
            for (std::uint32_t c = code, i = 0; i < len; ++i, c >>= 1) {
                reversed = (reversed << 1) | (c & 1);
            }
            const Entry entry = make_entry(symbol, len, kind);
            // A short codeword fills every root slot whose low len bits equal it: with RootBits 7,
            // len 3 and reversed 5, slots 5, 13, …, 125.
            if (len <= RootBits) {
                for (std::size_t at = reversed; at < kRootSize; at += std::size_t{1} << len) {
                    table[at] = entry;
                }
                continue;
            }
            // Canonical order keeps every codeword sharing one root slot consecutive, so a
            // subtable is opened only when the prefix changes; sub_prefix starts as all ones,
            // which no prefix equals.
            const std::uint32_t prefix = reversed & (kRootSize - 1);
            if (prefix != sub_prefix) {
                // A new subtable, as wide as the longest codeword under this prefix needs.
                unsigned bits = len - RootBits;
                int room = 1 << bits;
                // Widens the subtable while the codewords still to place at each longer length
                // leave free slots in it; `remaining` still counts the current codeword.
                while (bits + RootBits < max) {
                    room -= remaining[bits + RootBits];
                    if (room <= 0) {
                        break;
                    }
                    ++bits;
                    room <<= 1;
                }
                if (used + (std::size_t{1} << bits) > table.size()) {
                    return false;  // not reached for a code that passed the checks above
                }
                sub_prefix = prefix;
                sub_start = used;
                used += std::size_t{1} << bits;
                std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(sub_start),
                            std::size_t{1} << bits, Entry{});
                // The root slot becomes a Long entry: its bits field is the subtable's width and
                // its symbol field the subtable's start, which lookup adds to the next input bits.
                table[prefix] = {bits, SymbolKind::Long, static_cast<unsigned>(sub_start)};
            }
            const unsigned sub_bits = table[prefix].bits();
            // Inside the subtable the codeword's last len − RootBits bits select the slot,
            // repeated with stride 2^(len − RootBits) across the subtable's width.
            for (std::size_t at = reversed >> RootBits; at < (std::size_t{1} << sub_bits);
                 at += std::size_t{1} << (len - RootBits)) {
                table[sub_start + at] = entry;
            }
        }
    }
    return true;
}

// Built on the first call into a function-local static. The fixed distance code's symbols 30-31
// and literal/length 286-287 get Invalid entries, so a fixed block using them fails in
// decode_symbols.
const std::pair<LitlenCode, DistCode>& fixed_codes() {
    static const auto codes = [] {
        std::pair<LitlenCode, DistCode> out;
        std::array<std::uint8_t, 288> litlen;
        std::fill(litlen.begin(), litlen.begin() + 144, 8);
        std::fill(litlen.begin() + 144, litlen.begin() + 256, 9);
        std::fill(litlen.begin() + 256, litlen.begin() + 280, 7);
        std::fill(litlen.begin() + 280, litlen.end(), 8);
        std::array<std::uint8_t, 32> dist;
        dist.fill(5);
        out.first.build(litlen.data(), litlen.size(), CodeKind::Litlen);
        out.second.build(dist.data(), dist.size(), CodeKind::Dist);
        return out;
    }();
    return codes;
}

namespace {

// Reads a dynamic block's header into `codes`; false where zlib refuses it or the input ends.
bool read_dynamic_header(BitInput& in, BlockCodes& codes) {
    // The first 14 bits are HLIT (5 bits), HDIST (5) and HCLEN (4); zero in each means 257, 1 and
    // 4 codes.
    if (!in.ensure(14)) {
        return false;
    }
    const unsigned nlen = in.peek(5) + 257;
    const unsigned ndist = ((in.peek(10) >> 5) & 31) + 1;
    const unsigned ncode = (in.peek(14) >> 10) + 4;
    in.drop(14);
    if (nlen > 286 || ndist > 30) {
        return false;
    }
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < ncode; ++i) {
        if (!in.ensure(3)) {
            return false;
        }
        code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.peek(3));
        in.drop(3);
    }
    // Code lengths are at most 7 bits, so a 7-bit root holds every codeword without subtables, and
    // a complete code-length code makes every lookup find a symbol.
    HuffCode<7, 19, 0> code_length_code;
    if (!code_length_code.build(code_lengths.data(), 19, CodeKind::CodeLengths)) {
        return false;
    }
    std::array<std::uint8_t, 286 + 30> lengths{};
    unsigned have = 0;
    while (have < nlen + ndist) {
        in.refill();
        const Entry entry = code_length_code.lookup(in.bits);
        in.drop(entry.bits());
        // A codeword read past the end comes from zero bits, which overrun() reveals once they are
        // dropped.
        if (in.overrun()) {
            return false;
        }
        if (entry.symbol() < 16) {
            lengths[have++] = static_cast<std::uint8_t>(entry.symbol());
            continue;
        }
        // Symbol 16 repeats the previous length 3-6 times (2 extra bits), 17 writes 3-10 zeros (3
        // bits) and 18 writes 11-138 zeros (7 bits); extra value 127 under 18 gives 138 zeros.
        static constexpr std::array<unsigned, 3> kExtra = {2, 3, 7};
        static constexpr std::array<unsigned, 3> kBase = {3, 3, 11};
        const unsigned which = entry.symbol() - 16u;
        if (!in.ensure(kExtra[which])) {
            return false;
        }
        const unsigned copy = kBase[which] + in.peek(kExtra[which]);
        in.drop(kExtra[which]);
        // A repeat of the previous length with nothing before it, or a run past the HLIT + HDIST
        // lengths, is refused.
        if ((which == 0 && have == 0) || have + copy > nlen + ndist) {
            return false;
        }
        const std::uint8_t value = which == 0 ? lengths[have - 1] : 0;
        std::fill_n(lengths.begin() + have, copy, value);
        have += copy;
    }
    // The end-of-block symbol must have a codeword; distance lengths follow the literal/length
    // ones in one array because a run may cross between them.
    return lengths[256] != 0 && codes.litlen.build(lengths.data(), nlen, CodeKind::Litlen) &&
           codes.dist.build(lengths.data() + nlen, ndist, CodeKind::Dist);
}

// Decodes the symbols of one Huffman-coded block up to its end-of-block code into `out`, after
// the `written` bytes there (all the history a reference may reach). False where zlib refuses

}  // namespace

bool decode_symbols(BitInput& input, const LitlenCode& litlen, const DistCode& dist,
                    std::span<std::uint8_t> out, std::size_t& written) {
    // Works on a local copy of the reader, written back once after the loop whatever the exit.
    BitInput in = input;
    std::uint8_t* const begin = out.data();
    std::uint8_t* const end = begin + out.size();
    std::uint8_t* at = begin + written;
    bool ok = false;
    for (;;) {
        // 48 bits hold a whole length/distance pair: up to 15 + 5 bits for the length and 15 + 13
        // for the distance. Once overrun, no refill can help.
        if (in.count < 48) {
            if (in.overrun()) [[unlikely]] {
                break;
            }
            in.refill();
        }
        const Entry entry = litlen.lookup(in.bits);
        const SymbolKind kind = entry.kind();
        if (kind == SymbolKind::Literal) {
            in.drop(entry.bits());
            if (at == end) [[unlikely]] {
                break;
            }
            *at++ = static_cast<std::uint8_t>(entry.symbol());
            continue;
        }
        if (kind == SymbolKind::Length) {
            const unsigned symbol = entry.symbol() - 257;
            const unsigned extra = kLengthExtra[symbol];
            // The extra bits sit just above the codeword, since entry.bits() counts both: symbol
            // 265 with extra bit 1 gives 11 + 1 = 12.
            const std::size_t length =
                kLengthBase[symbol] + ((in.bits >> (entry.bits() - extra)) & ((1u << extra) - 1));
            in.drop(entry.bits());
            const Entry code = dist.lookup(in.bits);
            // Invalid covers distance symbols 30-31, unassigned codewords and every codeword of an
            // empty distance code.
            if (code.kind() == SymbolKind::Invalid) [[unlikely]] {
                break;
            }
            const unsigned dist_extra = kDistExtra[code.symbol()];
            const std::size_t distance =
                kDistBase[code.symbol()] +
                ((in.bits >> (code.bits() - dist_extra)) & ((1u << dist_extra) - 1));
            in.drop(code.bits());
            if (distance > static_cast<std::size_t>(at - begin) ||
                length > static_cast<std::size_t>(end - at)) [[unlikely]] {
                break;
            }
            const std::uint8_t* from = at - distance;
            // Overlapping source and destination must be copied byte by byte so that the copy
            // repeats bytes it just wrote: distance 1, length 5 writes the previous byte five
            // times.
            if (distance >= length) {
                std::memcpy(at, from, length);
                at += length;
            } else {
                for (std::size_t i = 0; i < length; ++i) {
                    *at++ = *from++;
                }
            }
            continue;
        }
        // Only End or Invalid reach here, and End alone succeeds.
        in.drop(entry.bits());
        ok = kind == SymbolKind::End;
        break;
    }
    input = in;
    written = static_cast<std::size_t>(at - begin);
    // Refuses a block whose last codewords came from the zero bits beyond the input.
    return ok && !in.overrun();
}

BlockHeader read_block_header(BitInput& in, BlockCodes& codes) {
    BlockHeader header;
    if (!in.ensure(3)) {
        return header;
    }
    header.last = in.peek(1) != 0;
    const unsigned type = in.peek(3) >> 1;
    in.drop(3);
    if (type == 0) {
        // The buffered count is whole bytes plus the unread bits of the current byte; count & 7
        // drops those bits to reach the byte boundary.
        in.drop(in.count & 7);
        if (!in.ensure(32)) {
            return header;
        }
        const std::uint32_t word = in.peek(32);
        in.drop(32);
        const std::array<std::uint8_t, 4> bytes = {
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
        const std::optional<std::size_t> stored = stored_length(bytes);
        if (!stored) {
            return header;
        }
        const std::size_t length = *stored;
        // The content is skipped, not read: dropped from `bits` when all buffered, else the buffer
        // is discarded and `next` jumps over the rest. With 3 bytes buffered and length 100, next
        // advances 97.
        if (length * 8 <= static_cast<std::size_t>(in.count)) {
            in.drop(static_cast<unsigned>(length * 8));
        } else {
            const std::size_t rest = length - static_cast<std::size_t>(in.count / 8);
            in.bits = 0;
            in.count = 0;
            if (static_cast<std::size_t>(in.end - in.next) < rest) {
                return header;
            }
            in.next += rest;
        }
        header.type = BlockType::Stored;
        header.stored_length = length;
    } else if (type == 1) {
        header.type = BlockType::Fixed;
    } else if (type == 2 && read_dynamic_header(in, codes)) {
        header.type = BlockType::Dynamic;
    }
    return header;
}

BlockWalk walk_stored_blocks(std::span<const std::uint8_t> input, BlockCodes& codes) {
    BitInput in{input.data(), input.data() + input.size()};
    for (;;) {
        if (in.exhausted()) {
            return BlockWalk::Boundary;
        }
        const BlockHeader header = read_block_header(in, codes);
        if (header.type != BlockType::Stored) {
            return BlockWalk::Other;
        }
        if (header.last) {
            return BlockWalk::End;
        }
    }
}

// Example: at = 19 starts from byte 2 and drops its 3 lowest bits.
BitInput bits_from(std::span<const std::uint8_t> input, std::size_t at) {
    BitInput in{input.data() + at / 8, input.data() + input.size()};
    if (at % 8 != 0) {
        in.ensure(8);
        in.drop(at % 8);
    }
    return in;
}

}  // namespace kestrune::deflate
