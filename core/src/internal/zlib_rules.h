// What zlib accepts, checked before any faster decoder is trusted with a block.
//
// ISA-L and libdeflate accept streams that zlib refuses (incomplete codes, HLIT 287-288,
// HDIST 31-32, code-length repeats past the end, literal/length symbols 286-287, distance
// symbols 30-31, a distance from an empty code or from the free codeword of a one-code code).
// An entry must be restored, or refused, alike whichever decoder the engine picks for it; so
// every block header is read here with zlib's rules first, and where a block's codes leave room
// for a symbol zlib refuses (the fixed code, an incomplete code), its symbols are walked here
// too. What is then left to ISA-L, distances before the start of the output, it refuses as zlib
// does.
//
// Guarantees: a header read_block_header() accepts is one zlib accepts; decode_symbols() writes
// what zlib writes for the block, and fails where zlib fails or the input ends inside the block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

namespace kestrune::deflate {

enum class SymbolKind : std::uint8_t { Literal, Length, End, Invalid, Long };

// A table entry: the bits a symbol takes (its codeword, and for a length or a distance its extra
// bits too) and what it is. One word, so that table reads alias nothing else.
class Entry {
  public:
    constexpr Entry() = default;
    constexpr Entry(unsigned bits, SymbolKind kind, unsigned symbol)
        : word_(bits | static_cast<std::uint32_t>(kind) << 8 | symbol << 16) {}
    unsigned bits() const { return word_ & 0xFF; }
    SymbolKind kind() const { return static_cast<SymbolKind>((word_ >> 8) & 0xFF); }
    unsigned symbol() const { return word_ >> 16; }

  private:
    std::uint32_t word_ = static_cast<std::uint32_t>(SymbolKind::Invalid) << 8;
};

enum class CodeKind { CodeLengths, Litlen, Dist };

// A canonical Huffman code in two levels: codewords up to `RootBits` long are looked up at once;
// a longer one through the subtable its first `RootBits` bits point to (as zlib's tables do).
// `Extra` bounds the subtables' room for `Symbols` symbols.
template <unsigned RootBits, unsigned Symbols, unsigned Extra>
struct HuffCode {
    std::array<Entry, (std::size_t{1} << RootBits) + Extra> table;
    CodeKind kind = CodeKind::Litlen;
    // Every codeword is one: no symbol outside the code can be read.
    bool complete = false;

    // Builds the code, or refuses it as zlib's inflate_table does: over-subscribed, or
    // incomplete unless it is a single codeword of one bit (then the other one is invalid). An
    // empty code is accepted, but none of its codewords (zlib fails when one is used).
    bool build(const std::uint8_t* lengths, unsigned n, CodeKind code_kind);

    // The entry for the codeword at the bottom of `bits`.
    Entry lookup(std::uint64_t bits) const {
        const Entry entry = table[bits & ((std::size_t{1} << RootBits) - 1)];
        if (entry.kind() != SymbolKind::Long) [[likely]] {
            return entry;
        }
        return table[entry.symbol() + ((bits >> RootBits) & ((1u << entry.bits()) - 1))];
    }
};

// The subtables' room: at most one subtable per symbol longer than the root, each of at most
// 2^(15 - RootBits) entries.
using LitlenCode = HuffCode<11, 288, 288 * 16>;
using DistCode = HuffCode<8, 32, 32 * 128>;

// Bits of the input, least significant first. Past the end of the input come zero bits, which
// `count` going below zero shows.
struct BitInput {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint64_t bits = 0;
    int count = 0;

    // At least 56 bits where the input has them. The bits above `count` are always the input's
    // own next bits, so loading them again changes nothing.
    void refill() {
        if (end - next >= 8) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, next, sizeof word);
            bits |= word << count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56 && next < end) {
            bits |= std::uint64_t{*next++} << count;
            count += 8;
        }
    }
    bool ensure(int n) {
        if (count < n) {
            refill();
        }
        return count >= n;
    }
    std::uint32_t peek(unsigned n) const {
        return static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
    }
    void drop(unsigned n) {
        bits >>= n;
        count -= static_cast<int>(n);
    }
    bool overrun() const { return count < 0; }
    bool exhausted() const { return next == end && count == 0; }
};

// The fixed code of block type 1, built once.
const std::pair<LitlenCode, DistCode>& fixed_codes();

struct BlockCodes {
    LitlenCode litlen;
    DistCode dist;
};

// A stored block's header from a byte boundary: its type byte, then LEN and NLEN.
inline constexpr std::size_t kStoredHeaderSize = 5;

// LEN and NLEN, little-endian, as zlib reads them: the length, or nothing where they disagree.
inline std::optional<std::size_t> stored_length(std::span<const std::uint8_t, 4> bytes) {
    const std::size_t length = bytes[0] | std::size_t{bytes[1]} << 8;
    const std::size_t check = bytes[2] | std::size_t{bytes[3]} << 8;
    if ((length ^ 0xFFFF) != check) {
        return std::nullopt;
    }
    return length;
}

// A stored block's header from a byte boundary, as zlib reads it: nothing where the block is of
// another type or its lengths disagree. The type byte's other bits are padding.
struct StoredHeader {
    bool last = false;
    std::size_t length = 0;
};
inline std::optional<StoredHeader> read_stored_header(
    std::span<const std::uint8_t, kStoredHeaderSize> bytes) {
    const auto length = stored_length(bytes.subspan<1>());
    if ((bytes[0] & 0x06) != 0 || !length) {
        return std::nullopt;
    }
    return StoredHeader{(bytes[0] & 1) != 0, *length};
}

// Where a walk over blocks stopped.
enum class BlockWalk {
    Boundary,  // all input taken, ending on a byte-aligned block boundary before the last block
    End,       // the last block ended (what follows is not looked at)
    Other,     // refused by zlib's rules, or cut inside a block
};

enum class BlockType { Stored, Fixed, Dynamic, Bad };

struct BlockHeader {
    BlockType type = BlockType::Bad;
    bool last = false;
    std::size_t stored_length = 0;  // a stored block's, whose bytes end where `in` is left
};

// Reads one block's header with zlib's rules, and for a stored block its bytes too. Leaves
// `in` after what it read; Bad where zlib refuses it or the input ends. A dynamic block's codes
// go to `codes`.
BlockHeader read_block_header(BitInput& in, BlockCodes& codes);

// Decodes the symbols of one Huffman-coded block up to its end-of-block code into `out`, after
// the `written` bytes there (all the history a reference may reach). False where zlib refuses
// the block, where the input ends inside it or where `out` has no room for it; `written` then
// means nothing.
bool decode_symbols(BitInput& input, const LitlenCode& litlen, const DistCode& dist,
                    std::span<std::uint8_t> out, std::size_t& written);

// Checks `input` as stored blocks only, with zlib's rules: Other at the first Huffman-coded
// block, or where zlib refuses it.
BlockWalk walk_stored_blocks(std::span<const std::uint8_t> input, BlockCodes& codes);

// The input from bit `at` on.
BitInput bits_from(std::span<const std::uint8_t> input, std::size_t at);

// How many bits of the input starting at `start` were taken.
inline std::size_t bit_position(const BitInput& in, const std::uint8_t* start) {
    return static_cast<std::size_t>(in.next - start) * 8 - static_cast<std::size_t>(in.count);
}

}  // namespace kestrune::deflate
