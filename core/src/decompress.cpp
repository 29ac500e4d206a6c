#include "decompress.h"

#include <isa-l/igzip_lib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "compress.h"
#include "inflate_stream.h"
#include "secret.h"

namespace kestrune {

DecompressError DecompressError::cap_exceeded() {
    return {Kind::CapExceeded,
            IoError::custom(IoErrorKind::Other, std::string(kDecompressCapExceeded))};
}

DecompressError DecompressError::malformed(std::string why) {
    return {Kind::Malformed, IoError::custom(IoErrorKind::Other, std::move(why))};
}

DecompressError DecompressError::from_io(IoError error) {
    return {Kind::Io, std::move(error)};
}

namespace {

constexpr std::string_view kDecompressing = "décompresser";
constexpr std::string_view kUnfinished = "flux DEFLATE inachevé";

}  // namespace

struct Inflater::State {
    InflateStream stream;
    std::array<std::uint8_t, kInflatePieceSize> piece;
    std::size_t used = 0;  // how far the piece was written
    ~State() { secure_wipe(piece.data(), used); }
};

namespace {

// Decoder states of finished streams serve the next ones, their memory wiped: a short stream
// (an entry of a few bytes, an input of the fuzzer) otherwise spends most of its time making one.
template <class State>
class StateShelf {
  public:
    static StateShelf& instance() {
        static StateShelf shelf;
        return shelf;
    }
    std::unique_ptr<State> take() {
        std::lock_guard lock(mutex_);
        return count_ == 0 ? nullptr : std::move(states_[--count_]);
    }
    void put(std::unique_ptr<State> state) noexcept {
        std::lock_guard lock(mutex_);
        if (count_ < states_.size()) {
            states_[count_++] = std::move(state);
        }
    }

  private:
    std::mutex mutex_;
    std::array<std::unique_ptr<State>, 8> states_;
    std::size_t count_ = 0;
};

}  // namespace

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() {
    if (!state_) {
        return;
    }
    // Ended and begun again: zlib frees (and so wipes) its window and state.
    z_stream& strm = state_->stream.strm;
    inflateEnd(&strm);
    state_->stream.ready = inflateInit2(&strm, -MAX_WBITS) == Z_OK;
    secure_wipe(state_->piece.data(), state_->used);
    state_->used = 0;
    if (state_->stream.ready) {
        StateShelf<State>::instance().put(std::move(state_));
    }
}

std::expected<Inflater, IoError> Inflater::create() {
    std::unique_ptr<State> state = StateShelf<State>::instance().take();
    if (!state) {
        state.reset(new (std::nothrow) State);
    }
    if (!state || !state->stream.ready) {
        return std::unexpected(out_of_memory(kDecompressing));
    }
    return Inflater(std::move(state));
}

std::expected<Inflater, IoError> Inflater::resume(std::span<const std::uint8_t> window,
                                                  std::uint64_t produced) {
    auto inflater = create();
    if (!inflater) {
        return inflater;
    }
    if (!window.empty() && inflateSetDictionary(&inflater->state_->stream.strm, window.data(),
                                                static_cast<uInt>(window.size())) != Z_OK) {
        return std::unexpected(out_of_memory(kDecompressing));
    }
    inflater->produced_ = produced;
    return inflater;
}

std::expected<void, IoError> Inflater::restart(std::span<const std::uint8_t> window,
                                               std::uint64_t produced) {
    z_stream& strm = state_->stream.strm;
    if (inflateReset(&strm) != Z_OK ||
        (!window.empty() &&
         inflateSetDictionary(&strm, window.data(), static_cast<uInt>(window.size())) != Z_OK)) {
        return std::unexpected(out_of_memory(kDecompressing));
    }
    produced_ = produced;
    ended_ = false;
    return {};
}

bool Inflater::at_block_boundary() const noexcept {
    // At a block header, no bit of it taken, the last block not yet seen, nothing half copied.
    return state_->stream.strm.data_type == 128;
}

std::expected<void, DecompressError> Inflater::feed(std::span<const std::uint8_t> input,
                                                    std::uint64_t cap, const Sink& sink) {
    z_stream& strm = state_->stream.strm;
    // zlib counts in uInt; feed large inputs in slices.
    while (!input.empty() && !ended_) {
        const std::size_t slice = std::min<std::size_t>(input.size(), 1u << 30);
        strm.next_in = const_cast<Bytef*>(input.data());
        strm.avail_in = static_cast<uInt>(slice);
        for (;;) {
            // At most one byte past the cap: a stream that passes it fails there, before
            // anything it holds further on, however its input was cut.
            const std::uint64_t left = produced_ > cap ? 0 : cap - produced_;
            strm.next_out = state_->piece.data();
            strm.avail_out =
                static_cast<uInt>(left < state_->piece.size() ? left + 1 : state_->piece.size());
            const int ret = inflate(&strm, Z_NO_FLUSH);
            if (ret == Z_MEM_ERROR) {
                return std::unexpected(DecompressError::from_io(out_of_memory(kDecompressing)));
            }
            // zlib may read on to a fault with no room left: the output comes first.
            const std::size_t n = static_cast<std::size_t>(strm.next_out - state_->piece.data());
            state_->used = std::max(state_->used, n);
            if (n != 0 && (produced_ > cap || n > cap - produced_)) {
                return std::unexpected(DecompressError::cap_exceeded());
            }
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                const char* why = strm.msg != nullptr ? strm.msg : "flux invalide";
                return std::unexpected(
                    DecompressError::malformed(std::string("flux DEFLATE invalide : ") + why));
            }
            if (n != 0) {
                if (auto ok = sink({state_->piece.data(), n}); !ok) {
                    return std::unexpected(DecompressError::from_io(ok.error()));
                }
                produced_ += n;
            }
            if (ret == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // A full piece may leave more output behind; otherwise more input is needed.
            if (strm.avail_out != 0 && (strm.avail_in == 0 || ret == Z_BUF_ERROR)) {
                break;
            }
        }
        input = input.subspan(slice);
    }
    return {};
}

std::expected<void, DecompressError> Inflater::finish() const {
    if (!ended_) {
        return std::unexpected(DecompressError::malformed(std::string(kUnfinished)));
    }
    return {};
}

std::expected<SecretBytes, DecompressError> decompress_bytes_capped(
    std::span<const std::uint8_t> data, std::uint64_t cap) {
    return unless_out_of_memory(
        kDecompressing, [&]() -> std::expected<SecretBytes, DecompressError> {
            auto inflater = Inflater::create();
            if (!inflater) {
                return std::unexpected(DecompressError::from_io(inflater.error()));
            }
            SecretBytes out;
            auto fed = inflater->feed(data, cap, [&out](std::span<const std::uint8_t> piece) {
                out.insert(out.end(), piece.begin(), piece.end());
                return std::expected<void, IoError>{};
            });
            if (!fed) {
                return std::unexpected(fed.error());
            }
            if (auto done = inflater->finish(); !done) {
                return std::unexpected(done.error());
            }
            return out;
        });
}

// ---- what zlib accepts ----
//
// ISA-L and libdeflate accept streams that zlib refuses (incomplete codes, HLIT 287-288,
// HDIST 31-32, code-length repeats past the end, literal/length symbols 286-287, distance
// symbols 30-31, a distance from an empty code or from the free codeword of a one-code code).
// ISA-L decodes here only block by block, each header first read with zlib's rules; where a
// block's codes leave room for a symbol zlib refuses (the fixed code, an incomplete code), its
// symbols are walked first with zlib's rules, nothing written. What is left to ISA-L,
// distances before the start of the output, it refuses as zlib does.

namespace {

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

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr unsigned kMaxCodeBits = 15;

Entry make_entry(unsigned symbol, unsigned length, CodeKind kind) {
    const auto bits = [length](unsigned extra) { return length + extra; };
    const unsigned sym = symbol;
    switch (kind) {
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
    bool build(const std::uint8_t* lengths, unsigned n, CodeKind code_kind) {
        static_assert(Symbols <= 288);
        kind = code_kind;
        constexpr std::size_t kRootSize = std::size_t{1} << RootBits;
        std::fill_n(table.begin(), kRootSize, Entry{});
        std::array<std::uint16_t, kMaxCodeBits + 1> count{};
        for (unsigned s = 0; s < n; ++s) {
            ++count[lengths[s]];
        }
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
        int left = 1;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            left = 2 * left - count[len];
            if (left < 0) {
                return false;
            }
        }
        if (left > 0 && (kind == CodeKind::CodeLengths || max != 1)) {
            return false;
        }
        complete = left == 0;
        // Symbols in canonical order: by length, then by value.
        std::array<std::uint16_t, kMaxCodeBits + 2> offset{};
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
        for (unsigned len = 1; len <= max; ++len, code <<= 1) {
            for (unsigned k = 0; k < count[len]; ++k, ++code, --remaining[len]) {
                const unsigned symbol = sorted[index++];
                std::uint32_t reversed = 0;
                for (std::uint32_t c = code, i = 0; i < len; ++i, c >>= 1) {
                    reversed = (reversed << 1) | (c & 1);
                }
                const Entry entry = make_entry(symbol, len, kind);
                if (len <= RootBits) {
                    for (std::size_t at = reversed; at < kRootSize; at += std::size_t{1} << len) {
                        table[at] = entry;
                    }
                    continue;
                }
                const std::uint32_t prefix = reversed & (kRootSize - 1);
                if (prefix != sub_prefix) {
                    // A new subtable, as wide as the longest codeword under this prefix needs.
                    unsigned bits = len - RootBits;
                    int room = 1 << bits;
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
                    table[prefix] = {bits, SymbolKind::Long, static_cast<unsigned>(sub_start)};
                }
                const unsigned sub_bits = table[prefix].bits();
                for (std::size_t at = reversed >> RootBits; at < (std::size_t{1} << sub_bits);
                     at += std::size_t{1} << (len - RootBits)) {
                    table[sub_start + at] = entry;
                }
            }
        }
        return true;
    }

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

struct BlockCodes {
    LitlenCode litlen;
    DistCode dist;
};

// Reads a dynamic block's header into `codes`; false where zlib refuses it or the input ends.
bool read_dynamic_header(BitInput& in, BlockCodes& codes) {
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
        if (in.overrun()) {
            return false;
        }
        if (entry.symbol() < 16) {
            lengths[have++] = static_cast<std::uint8_t>(entry.symbol());
            continue;
        }
        static constexpr std::array<unsigned, 3> kExtra = {2, 3, 7};
        static constexpr std::array<unsigned, 3> kBase = {3, 3, 11};
        const unsigned which = entry.symbol() - 16u;
        if (!in.ensure(kExtra[which])) {
            return false;
        }
        const unsigned copy = kBase[which] + in.peek(kExtra[which]);
        in.drop(kExtra[which]);
        if ((which == 0 && have == 0) || have + copy > nlen + ndist) {
            return false;
        }
        const std::uint8_t value = which == 0 ? lengths[have - 1] : 0;
        std::fill_n(lengths.begin() + have, copy, value);
        have += copy;
    }
    return lengths[256] != 0 && codes.litlen.build(lengths.data(), nlen, CodeKind::Litlen) &&
           codes.dist.build(lengths.data() + nlen, ndist, CodeKind::Dist);
}

// Decodes the symbols of one Huffman-coded block up to its end-of-block code into `out`, after
// the `written` bytes there (all the history a reference may reach). False where zlib refuses
// the block, where the input ends inside it or where `out` has no room for it; `written` then
// means nothing.
bool decode_symbols(BitInput& input, const LitlenCode& litlen, const DistCode& dist,
                    std::span<std::uint8_t> out, std::size_t& written) {
    BitInput in = input;
    std::uint8_t* const begin = out.data();
    std::uint8_t* const end = begin + out.size();
    std::uint8_t* at = begin + written;
    bool ok = false;
    for (;;) {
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
            const std::size_t length =
                kLengthBase[symbol] + ((in.bits >> (entry.bits() - extra)) & ((1u << extra) - 1));
            in.drop(entry.bits());
            const Entry code = dist.lookup(in.bits);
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
        in.drop(entry.bits());
        ok = kind == SymbolKind::End;
        break;
    }
    input = in;
    written = static_cast<std::size_t>(at - begin);
    return ok && !in.overrun();
}

struct IsalStateDeleter {
    // ISA-L keeps the latest output (its history) and input in the state between calls.
    void operator()(inflate_state* state) const noexcept {
        secure_wipe(state->tmp_in_buffer, sizeof state->tmp_in_buffer);
        secure_wipe(state->tmp_out_buffer, sizeof state->tmp_out_buffer);
        delete state;
    }
};

enum class Walk {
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
// `in` after what it read; Bad where zlib refuses it or the input ends.
BlockHeader read_block_header(BitInput& in, BlockCodes& codes) {
    BlockHeader header;
    if (!in.ensure(3)) {
        return header;
    }
    header.last = in.peek(1) != 0;
    const unsigned type = in.peek(3) >> 1;
    in.drop(3);
    if (type == 0) {
        in.drop(in.count & 7);
        if (!in.ensure(32)) {
            return header;
        }
        const std::uint32_t length = in.peek(16);
        const std::uint32_t check = in.peek(32) >> 16;
        in.drop(32);
        if (length != (~check & 0xFFFF)) {
            return header;
        }
        if (static_cast<int>(length * 8) <= in.count) {
            in.drop(length * 8);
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

// Checks `input` as stored blocks only, with zlib's rules: Other at the first Huffman-coded
// block, or where zlib refuses it.
Walk walk_stored_blocks(std::span<const std::uint8_t> input, BlockCodes& codes) {
    BitInput in{input.data(), input.data() + input.size()};
    for (;;) {
        if (in.exhausted()) {
            return Walk::Boundary;
        }
        const BlockHeader header = read_block_header(in, codes);
        if (header.type != BlockType::Stored) {
            return Walk::Other;
        }
        if (header.last) {
            return Walk::End;
        }
    }
}

// The input from bit `at` on.
BitInput bits_from(std::span<const std::uint8_t> input, std::size_t at) {
    BitInput in{input.data() + at / 8, input.data() + input.size()};
    if (at % 8 != 0) {
        in.ensure(8);
        in.drop(at % 8);
    }
    return in;
}

std::size_t bit_position(const BitInput& in, const std::uint8_t* start) {
    return static_cast<std::size_t>(in.next - start) * 8 - static_cast<std::size_t>(in.count);
}

// Has ISA-L decode the one block whose header starts at bit `at`, after the output it made
// so far (`written` bytes, its history). The block is made to look like the stream's last, by its
// first bit in ISA-L's bit buffer, so that ISA-L stops after it; `end` is where it stopped reading.
// True when the block ended with all its output written.
bool isal_one_block(inflate_state& state, std::span<const std::uint8_t> input, std::size_t at,
                    std::size_t written, std::size_t& end) {
    const std::size_t byte = at / 8;
    const std::size_t take = std::min<std::size_t>(7, input.size() - byte);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < take; ++i) {
        bits |= std::uint64_t{input[byte + i]} << (8 * i);
    }
    state.read_in = (bits >> (at % 8)) | 1;
    state.read_in_length = static_cast<std::int32_t>(8 * take - at % 8);
    state.next_in = const_cast<std::uint8_t*>(input.data() + byte + take);
    state.avail_in = static_cast<std::uint32_t>(input.size() - byte - take);
    state.block_state = ISAL_BLOCK_NEW_HDR;
    state.bfinal = 0;
    // ISA-L looks back only into its own buffer and what the call writes: the history goes
    // there, as ISA-L itself keeps it between calls in the middle of a stream.
    const std::size_t history = std::min<std::size_t>(written, ISAL_DEF_HIST_SIZE);
    std::memcpy(state.tmp_out_buffer, state.next_out - history, history);
    state.tmp_out_valid = static_cast<std::int32_t>(history);
    state.tmp_out_processed = static_cast<std::int32_t>(history);
    if (isal_inflate(&state) != ISAL_DECOMP_OK || state.tmp_out_valid != state.tmp_out_processed ||
        (state.block_state != ISAL_BLOCK_INPUT_DONE && state.block_state != ISAL_BLOCK_FINISH)) {
        return false;
    }
    end = static_cast<std::size_t>(state.next_in - input.data()) * 8 -
          static_cast<std::size_t>(state.read_in_length);
    return true;
}

// ISA-L is worth its call, which copies the history and builds its own tables again, after a
// block that made at least this much output: after smaller ones, the next block is decoded here.
constexpr std::size_t kIsalLeastOutput = 16 * 1024;

// Decodes `input` from an empty window into `out`, one block at a time, each header read with
// zlib's rules first: a stream zlib refuses is refused here too. Stored blocks are copied, and
// Huffman-coded blocks decoded here with zlib's rules, but for blocks of a dynamic block's
// complete codes (which have no codeword outside them) after a block of some output: ISA-L,
// about twice as fast, decodes those, and refuses distances before the start of the output as
// zlib does. `produced`: the bytes written.
Walk isal_blocks(std::span<const std::uint8_t> input, std::span<std::uint8_t> out,
                 BlockCodes& codes, inflate_state& state, std::size_t& produced) {
    std::size_t written = 0;
    bool isal_ready = false;
    // ISA-L only for the first block or after a block of some output.
    std::size_t last_output = kIsalLeastOutput;
    std::size_t at = 0;
    Walk walk = Walk::Other;
    for (;;) {
        if (at == input.size() * 8) {
            walk = Walk::Boundary;
            break;
        }
        BitInput in = bits_from(input, at);
        const BlockHeader header = read_block_header(in, codes);
        const std::size_t before = written;
        if (header.type == BlockType::Bad) {
            break;
        }
        if (header.type == BlockType::Stored) {
            if (header.stored_length > out.size() - written) {
                break;
            }
            const std::size_t end = bit_position(in, input.data());
            std::memcpy(out.data() + written, input.data() + end / 8 - header.stored_length,
                        header.stored_length);
            written += header.stored_length;
            at = end;
        } else if (header.type == BlockType::Fixed ||
                   !(codes.litlen.complete && codes.dist.complete) ||
                   last_output < kIsalLeastOutput) {
            const bool fixed = header.type == BlockType::Fixed;
            if (!decode_symbols(in, fixed ? fixed_codes().first : codes.litlen,
                                fixed ? fixed_codes().second : codes.dist, out, written)) {
                break;
            }
            at = bit_position(in, input.data());
        } else {
            if (!isal_ready) {
                isal_inflate_init(&state);
                state.crc_flag = ISAL_DEFLATE;
                isal_ready = true;
            }
            // As if ISA-L had made all the output so far: its checks of distances count it.
            state.next_out = out.data() + written;
            state.avail_out = static_cast<std::uint32_t>(out.size() - written);
            state.total_out = static_cast<std::uint32_t>(written);
            std::size_t end = 0;
            const bool ok = isal_one_block(state, input, at, written, end);
            written = static_cast<std::size_t>(state.next_out - out.data());
            if (!ok || end > input.size() * 8) {
                break;
            }
            at = end;
        }
        last_output = written - before;
        if (header.last) {
            walk = Walk::End;
            break;
        }
    }
    produced = written;
    return walk;
}

}  // namespace

std::optional<std::size_t> inflate_whole_fast(std::span<const std::uint8_t> stream,
                                              std::span<std::uint8_t> out) {
    thread_local std::unique_ptr<inflate_state, IsalStateDeleter> state(new (std::nothrow)
                                                                            inflate_state);
    thread_local std::unique_ptr<BlockCodes> codes(new (std::nothrow) BlockCodes);
    if (!state || !codes || stream.size() > std::numeric_limits<std::uint32_t>::max() ||
        out.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    std::size_t produced = 0;
    const Walk walk = isal_blocks(stream, out, *codes, *state, produced);
    // The state outlives the entry: its buffer held the history and the first output of each
    // block, at most twice the output and ISA-L's few bytes of slack.
    secure_wipe(state->tmp_out_buffer, std::min(sizeof state->tmp_out_buffer, 2 * produced + 4096));
    if (walk != Walk::End) {
        return std::nullopt;
    }
    return produced;
}

// ---- one long stream on several threads ----

namespace {

// A block of our writer holds at most kCompressBlockSize bytes, which stored as is take a little
// more room. Longer input without a marker is not our writer's.
constexpr std::size_t kMaxSegmentInput = kCompressBlockSize + kCompressBlockSize / 8;
constexpr std::size_t kMaxSegmentOutput = kCompressBlockSize;
// Markers closer together than this are not cut at: the smallest block of our writer (a block
// of one repeated byte) takes about 1,070 bytes, so each of its blocks is still a segment.
constexpr std::size_t kMinSegmentInput = 1024;
// While segments make little output (each block of ours makes 1 MiB), as a run of empty blocks
// does, the least length doubles up to this, so that handing segments to threads stays a small
// part of the work.
constexpr std::size_t kMaxMinSegmentInput = 64 * 1024;
constexpr std::size_t kLittleOutput = kMaxSegmentOutput / 16;
constexpr std::size_t kInflateWindow = 32 * 1024;
constexpr std::size_t kReadPieceSize = 256 * 1024;
// A stored block's header from a byte boundary: its type byte, then LEN and NLEN.
constexpr std::size_t kStoredHeaderSize = 5;
// Output pieces shorter than this are gathered into pieces of kInflatePieceSize.
constexpr std::size_t kGatherBelow = kInflatePieceSize / 4;
// Segments decoded ahead of the one being written, per thread: memory stays a few MiB each.
constexpr std::size_t kSegmentsAheadPerThread = 2;

enum class Place { Inner, Last };

// The buffers of one segment in flight, used again for later ones.
struct Slot {
    // A segment grows by whole reads until it is found too long.
    WipedRoom input{kMaxSegmentInput + kReadPieceSize};
    // One byte of room more than a block of ours holds: a full buffer shows a longer block.
    WipedRoom output{kMaxSegmentOutput + 1};
    std::unique_ptr<inflate_state, IsalStateDeleter> state;  // made when first needed
    BlockCodes codes;
    // Stored blocks only: the output is written from the input as it stands, without a copy
    // (ISA-L takes tens of nanoseconds for each empty block, too).
    bool stored = false;

    // Not zeroed first: the tables are filled as they are built.
    Slot() {}  // NOLINT(modernize-use-equals-default)
};

// The slots of finished streams, wiped, serve the next ones: a fresh one costs page faults on
// megabytes of room (and far more under a memory checker), a long part of a short stream's time.
// A few are kept for the process's life.
class SlotShelf {
  public:
    static SlotShelf& instance() {
        static SlotShelf shelf;
        return shelf;
    }

    std::unique_ptr<Slot> take() {
        std::lock_guard lock(mutex_);
        return count_ == 0 ? nullptr : std::move(slots_[--count_]);
    }

    void put(std::unique_ptr<Slot> slot) noexcept {
        if (!slot) {
            return;
        }
        slot->input.wipe();
        slot->output.wipe();
        release_pages(slot->input);
        release_pages(slot->output);
        if (slot->state) {
            secure_wipe(slot->state->tmp_out_buffer, sizeof slot->state->tmp_out_buffer);
            secure_wipe(slot->state->tmp_in_buffer, sizeof slot->state->tmp_in_buffer);
        }
        std::lock_guard lock(mutex_);
        if (count_ < slots_.size()) {
            slots_[count_++] = std::move(slot);
        }
    }

  private:
    // Past its first pages, a wiped room goes back to the system: a shelved slot holds little.
    static void release_pages(WipedRoom& room) noexcept {
        constexpr std::uintptr_t kKept = 64 * 1024;
        const auto start = reinterpret_cast<std::uintptr_t>(room.data());
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::uintptr_t from = (start + kKept + page - 1) / page * page;
        const std::uintptr_t to = (start + room.capacity()) / page * page;
        if (to > from) {
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
    }

    std::mutex mutex_;
    // As many as the most threads' segments in flight.
    std::array<std::unique_ptr<Slot>, 2 * 8 + 2> slots_;
    std::size_t count_ = 0;
};

// A stored block's header from a byte boundary, as zlib reads it: nothing where the block is of
// another type or its lengths disagree. The type byte's other bits are padding.
struct StoredHeader {
    bool last = false;
    std::size_t length = 0;
};
std::optional<StoredHeader> stored_header(std::span<const std::uint8_t, kStoredHeaderSize> bytes) {
    const std::size_t length = bytes[1] | std::size_t{bytes[2]} << 8;
    const std::size_t check = bytes[3] | std::size_t{bytes[4]} << 8;
    if ((bytes[0] & 0x06) != 0 || (length ^ 0xFFFF) != check) {
        return std::nullopt;
    }
    return StoredHeader{(bytes[0] & 1) != 0, length};
}

// The blocks of a segment of stored blocks only, as checked by the walk: their bytes, in place
// in the segment's input. (A segment starts on a byte boundary, so each header takes one byte.)
template <typename Use>
void for_each_stored(std::span<const std::uint8_t> in, const Use& use) {
    for (std::size_t at = 0; at < in.size();) {
        const StoredHeader header = *stored_header(in.subspan(at).first<kStoredHeaderSize>());
        if (header.length != 0) {
            use(in.subspan(at + kStoredHeaderSize, header.length));
        }
        at += kStoredHeaderSize + header.length;
        if (header.last) {
            break;
        }
    }
}

// Where the first marker in `bytes` ends, or 0 when there is none. Looks at 8 bytes at a time
// for its 0xFF bytes, which compressed and random data hold once in 256 bytes: several times
// faster than memmem there.
std::size_t find_marker_end(std::span<const std::uint8_t> bytes) {
    static_assert(kBlockEndMarker[2] == 0xFF && kBlockEndMarker[3] == 0xFF);
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    const auto marker_at = [p, n](std::size_t j) {
        return j + 4 <= n && std::memcmp(p + j, kBlockEndMarker.data(), 4) == 0;
    };
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    // `t`: where the marker's third byte would be.
    std::size_t t = 2;
    for (; t + 8 <= n; t += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + t, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = std::byteswap(word);
        }
        // A high bit for each byte 0xFF (and maybe a few more just above one: checked below).
        for (std::uint64_t ff = (~word - kOnes) & word & kHighs; ff != 0; ff &= ff - 1) {
            const std::size_t j = t + static_cast<std::size_t>(std::countr_zero(ff)) / 8 - 2;
            if (marker_at(j)) {
                return j + 4;
            }
        }
    }
    for (; t + 2 <= n; ++t) {
        if (marker_at(t - 2)) {
            return t + 2;
        }
    }
    return 0;
}

// Decodes one segment from an empty window, with ISA-L (about twice as fast as zlib here).
// Taken only when zlib's rules accept every block and the segment ends on a block boundary (the
// last one: at the stream's end); its output is then what one decoder over the whole stream
// makes there. A back-reference before the segment's start fails the decoding.
bool decode_segment(Slot& slot, Place place) {
    slot.output.wrote(0);
    const Walk expected = place == Place::Last ? Walk::End : Walk::Boundary;
    const Walk stored = walk_stored_blocks(slot.input.bytes(), slot.codes);
    slot.stored = stored != Walk::Other;
    if (slot.stored) {
        return stored == expected;
    }
    if (!slot.state) {
        slot.state.reset(new (std::nothrow) inflate_state);
        if (!slot.state) {
            return false;
        }
    }
    std::size_t produced = 0;
    const Walk walk =
        isal_blocks(slot.input.bytes(), slot.output.room(), slot.codes, *slot.state, produced);
    slot.output.wrote(produced);
    return walk == expected;
}

// Segments are cut after markers, at least min_input_ apart, and decoded on the pool.
// Where one is not taken (a marker inside a block, a stream of another writer, an invalid
// stream), one zlib decoder primed with the last 32 KiB takes over from its start, until it
// stops on a block boundary at the end of a segment; the later segments' output is taken again
// from there. Every byte read is copied once, into its segment, but for runs of stored blocks
// from a lender, written where they are lent; states and buffers are reused.
class ParallelInflate {
  public:
    ParallelInflate(std::uint64_t cap, const Inflater::Sink& sink, WorkPool& pool,
                    InflateLender* lender)
        : cap_(cap),
          sink_(sink),
          pool_(pool),
          lender_(lender),
          ahead_(pool.size() * kSegmentsAheadPerThread) {}
    ParallelInflate(const ParallelInflate&) = delete;
    ParallelInflate& operator=(const ParallelInflate&) = delete;
    // The workers use the slots of the segments in flight.
    ~ParallelInflate() {
        SlotShelf& shelf = SlotShelf::instance();
        for (Segment& segment : segments_) {
            segment.decoded.wait();
            shelf.put(std::move(segment.slot));
        }
        shelf.put(std::move(current_));
        for (auto& slot : free_) {
            shelf.put(std::move(slot));
        }
    }

    std::expected<std::uint64_t, DecompressError> run(const InflateInput& next_input) {
        current_ = new_slot();
        for (;;) {
            // On a block boundary with nothing read past it, stored blocks that follow are
            // written from where the source holds them. The segments before go first: they
            // are few, since this is where the stream starts or such a run stopped.
            if (lender_ != nullptr && mode_ == Mode::Segments && !ended_ &&
                current_->input.size() == 0) {
                if (auto ok = settle_all(); !ok) {
                    return std::unexpected(ok.error());
                }
                if (auto ok = write_lent_stored(next_input); !ok) {
                    return std::unexpected(ok.error());
                }
            }
            // Read straight into the current segment; once one decoder has the rest, into a
            // piece of its own.
            const bool alone = mode_ == Mode::Alone;
            WipedRoom* into = alone ? &alone_piece() : &current_->input;
            if (alone) {
                into->wrote(0);  // the piece is fed whole each time
            }
            const std::size_t have = into->size();
            auto n = next_input(into->grow(std::min(kReadPieceSize, into->capacity() - have)));
            if (!n) {
                return std::unexpected(DecompressError::from_io(n.error()));
            }
            into->grown_by(*n);
            if (*n == 0) {
                break;
            }
            auto ok = alone ? feed_zlib(into->bytes(), Place::Inner) : cut(have);
            if (!ok) {
                return std::unexpected(ok.error());
            }
        }
        if (mode_ != Mode::Alone) {
            if (auto ok = take(Place::Last); !ok) {
                return std::unexpected(ok.error());
            }
            if (auto ok = settle_all(); !ok) {
                return std::unexpected(ok.error());
            }
        }
        if (!ended_) {
            return std::unexpected(DecompressError::malformed(std::string(kUnfinished)));
        }
        flush();
        if (!written_) {
            return std::unexpected(std::exchange(written_, {}).error());
        }
        return produced_;
    }

  private:
    // Who decodes: the segments, each on its own; one zlib decoder that took over at a segment
    // not taken, until it stops on a block boundary at the end of a segment; or that decoder for
    // all the rest, once no marker came for too long.
    enum class Mode { Segments, Zlib, Alone };

    struct Segment {
        std::unique_ptr<Slot> slot;
        Place place = Place::Inner;
        std::future<bool> decoded;
    };

    WipedRoom& alone_piece() {
        if (!piece_) {
            piece_.emplace(kReadPieceSize);
        }
        return *piece_;
    }

    // The current segment's bytes from `old` on were just read: hands it on after each marker
    // that ends it at least min_input_ long, what follows the marker starting the next one.
    std::expected<void, DecompressError> cut(std::size_t old) {
        for (;;) {
            WipedRoom& input = current_->input;
            const std::size_t end = marker_end(input.bytes(), old);
            if (end == 0) {
                break;
            }
            const std::size_t read = input.size();
            input.wrote(end);
            const Slot& full = *current_;
            if (auto ok = take(Place::Inner); !ok) {
                return ok;
            }
            // The worker only reads the segment's own bytes, before `end`.
            current_->input.append({full.input.bytes().data() + end, read - end});
            old = 0;
        }
        if (current_->input.size() > kMaxSegmentInput) {
            // Not our writer's: one decoder for the rest.
            if (auto ok = settle_all(); !ok) {
                return ok;
            }
            if (auto ok = hand_to_zlib(Mode::Alone); !ok) {
                return ok;
            }
            auto rest = std::move(current_);
            return feed_zlib(rest->input.bytes(), Place::Inner);
        }
        return {};
    }

    // Where the first marker of `input` that ends after `old` and leaves it at least
    // min_input_ long ends, or 0.
    std::size_t marker_end(std::span<const std::uint8_t> input, std::size_t old) const {
        const std::size_t from =
            std::max(old >= 3 ? old - 3 : 0, min_input_ >= 4 ? min_input_ - 4 : 0);
        if (from >= input.size()) {
            return 0;
        }
        const std::size_t end = find_marker_end(input.subspan(from));
        return end == 0 ? 0 : from + end;
    }

    std::unique_ptr<Slot> new_slot() {
        if (free_.empty()) {
            auto shelved = SlotShelf::instance().take();
            return shelved ? std::move(shelved) : std::make_unique<Slot>();
        }
        auto slot = std::move(free_.back());
        free_.pop_back();
        slot->input.wrote(0);
        return slot;
    }

    // Hands the current segment to the pool.
    std::expected<void, DecompressError> take(Place place) {
        while (segments_.size() >= ahead_) {
            if (auto ok = settle_front(); !ok) {
                return ok;
            }
        }
        Slot* slot = current_.get();
        segments_.push_back({std::move(current_), place,
                             pool_.submit([slot, place] { return decode_segment(*slot, place); },
                                          Urgency::Urgent)});
        if (place == Place::Inner) {
            current_ = new_slot();
        }
        return {};
    }

    std::expected<void, DecompressError> settle_all() {
        while (!segments_.empty()) {
            if (auto ok = settle_front(); !ok) {
                return ok;
            }
        }
        return {};
    }

    // Writes the oldest segment's output, or has zlib decode its input.
    std::expected<void, DecompressError> settle_front() {
        Segment segment = std::move(segments_.front());
        segments_.pop_front();
        const bool decoded = segment.decoded.get();
        std::expected<void, DecompressError> result;
        if (ended_) {
            // Input after the end of the stream is ignored.
        } else if (mode_ == Mode::Segments && decoded) {
            const std::size_t made = segment.slot->stored
                                         ? write_stored(segment.slot->input.bytes())
                                         : write(segment.slot->output.bytes());
            result = std::exchange(written_, {});
            ended_ = segment.place == Place::Last;
            min_input_ = made < kLittleOutput ? std::min(2 * min_input_, kMaxMinSegmentInput)
                                              : kMinSegmentInput;
        } else {
            result = feed_zlib(segment.slot->input.bytes(), segment.place);
            min_input_ = kMinSegmentInput;
        }
        free_.push_back(std::move(segment.slot));
        return result;
    }

    // Writes a segment's output in pieces; the outcome goes to written_. Gives the length.
    std::size_t write(std::span<const std::uint8_t> output) {
        for (std::size_t at = 0; at < output.size() && written_; at += kInflatePieceSize) {
            write_piece(output.subspan(at, std::min(kInflatePieceSize, output.size() - at)));
        }
        keep_window(output);
        return output.size();
    }

    // The same for a segment of stored blocks, each one piece, straight from the input.
    std::size_t write_stored(std::span<const std::uint8_t> input) {
        blocks_.clear();
        std::size_t made = 0;
        for_each_stored(input, [&](std::span<const std::uint8_t> block) {
            blocks_.push_back(block);
            made += block.size();
            if (written_) {
                write_piece(block);
            }
        });
        // The blocks that hold the last 32 KiB, oldest first.
        std::size_t first = blocks_.size();
        for (std::size_t tail = 0; first > 0 && tail < kInflateWindow;) {
            tail += blocks_[--first].size();
        }
        for (std::size_t i = first; i < blocks_.size(); ++i) {
            keep_window(blocks_[i]);
        }
        return made;
    }

    // Short pieces are gathered before they reach the sink, so that a run of tiny blocks is
    // not one write each; the outcome goes to written_.
    void write_piece(std::span<const std::uint8_t> piece) {
        if (produced_ > cap_ || piece.size() > cap_ - produced_) {
            written_ = std::unexpected(DecompressError::cap_exceeded());
            return;
        }
        if (piece.size() >= kGatherBelow) {
            flush();
            if (written_) {
                deliver(piece);
            }
        } else {
            if (!gathered_) {
                gathered_.emplace(kInflatePieceSize);
            }
            if (gathered_->size() + piece.size() > gathered_->capacity()) {
                flush();
            }
            gathered_->append(piece);
        }
        produced_ += piece.size();
    }

    // Hands on what was gathered.
    void flush() {
        if (gathered_ && gathered_->size() != 0) {
            deliver(gathered_->bytes());
            gathered_->wrote(0);
        }
    }

    void deliver(std::span<const std::uint8_t> piece) {
        if (auto ok = sink_(piece); !ok) {
            written_ = std::unexpected(DecompressError::from_io(ok.error()));
        }
    }

    // Stored blocks, one after another, written from the lent bytes, for as long as the
    // stream holds them under zlib's rules (a block header that one view does not hold whole
    // is read, and goes to the current segment unless it is such a block). Leaves the stream
    // on a block boundary, or at its end; a block cut short is an unfinished stream.
    std::expected<void, DecompressError> write_lent_stored(const InflateInput& next_input) {
        while (mode_ == Mode::Segments && !ended_) {
            // The blocks that one view holds whole are taken at once.
            auto view = lender_->lend(kReadPieceSize);
            if (!view) {
                return std::unexpected(DecompressError::from_io(view.error()));
            }
            std::size_t used = 0;
            while (!ended_ && view->size() - used >= kStoredHeaderSize) {
                const auto stored = stored_header(view->subspan(used).first<kStoredHeaderSize>());
                if (!stored || stored->length > view->size() - used - kStoredHeaderSize) {
                    break;
                }
                const auto block = view->subspan(used + kStoredHeaderSize, stored->length);
                write_piece(block);
                if (!written_) {
                    return std::exchange(written_, {});
                }
                keep_window(block);
                used += kStoredHeaderSize + stored->length;
                ended_ = stored->last;
            }
            if (used != 0) {
                lender_->advance(used);
                continue;
            }
            auto lent = lender_->lend(kStoredHeaderSize);
            if (!lent) {
                return std::unexpected(DecompressError::from_io(lent.error()));
            }
            if (lent->empty()) {
                return {};
            }
            std::array<std::uint8_t, kStoredHeaderSize> header;
            const bool whole = lent->size() == header.size();
            if (whole) {
                std::ranges::copy(*lent, header.begin());
            } else {
                std::size_t got = 0;
                while (got < header.size()) {
                    auto n = next_input(std::span(header).subspan(got));
                    if (!n) {
                        return std::unexpected(DecompressError::from_io(n.error()));
                    }
                    if (*n == 0) {
                        break;
                    }
                    got += *n;
                }
                if (got != header.size()) {  // the data ends here
                    current_->input.append(std::span(header).first(got));
                    return {};
                }
            }
            const std::optional<StoredHeader> stored = stored_header(header);
            if (!stored) {
                if (!whole) {
                    current_->input.append(header);
                    return cut(0);
                }
                return {};
            }
            if (whole) {
                lender_->advance(header.size());
            }
            for (std::size_t left = stored->length; left > 0;) {
                auto piece = lender_->lend(left);
                if (!piece) {
                    return std::unexpected(DecompressError::from_io(piece.error()));
                }
                if (piece->empty()) {
                    return std::unexpected(DecompressError::malformed(std::string(kUnfinished)));
                }
                write_piece(*piece);
                if (!written_) {
                    return std::exchange(written_, {});
                }
                keep_window(*piece);
                lender_->advance(piece->size());
                left -= piece->size();
            }
            ended_ = stored->last;
        }
        return {};
    }

    // The last 32 KiB written: what a decoder taking over needs.
    void keep_window(std::span<const std::uint8_t> output) {
        if (output.size() >= kInflateWindow) {
            window_.assign(output.end() - kInflateWindow, output.end());
            return;
        }
        // Trimmed once it holds two windows, so that tiny pieces do not each move the window.
        window_.insert(window_.end(), output.begin(), output.end());
        if (window_.size() > 2 * kInflateWindow) {
            window_.erase(window_.begin(),
                          window_.end() - static_cast<std::ptrdiff_t>(kInflateWindow));
        }
    }

    std::span<const std::uint8_t> window() const {
        return std::span(window_).last(std::min(window_.size(), kInflateWindow));
    }

    // One zlib decoder takes over from where the output stands, unless one already has or the
    // stream has ended.
    std::expected<void, DecompressError> hand_to_zlib(Mode mode) {
        if (mode_ == Mode::Segments && !ended_) {
            if (auto started = start_zlib(); !started) {
                return std::unexpected(DecompressError::from_io(started.error()));
            }
        }
        mode_ = mode;
        return {};
    }

    std::expected<void, IoError> start_zlib() {
        if (zlib_) {
            return zlib_->restart(window(), produced_);
        }
        auto inflater = Inflater::resume(window(), produced_);
        if (!inflater) {
            return std::unexpected(inflater.error());
        }
        zlib_.emplace(std::move(*inflater));
        return {};
    }

    // zlib decodes `input`, from where the output stands. At the end of an inner segment on a
    // block boundary, the segments' own output is taken again.
    std::expected<void, DecompressError> feed_zlib(std::span<const std::uint8_t> input,
                                                   Place place) {
        if (ended_) {
            return {};
        }
        // The sink takes zlib's output straight: what was gathered goes first.
        flush();
        if (!written_) {
            return std::exchange(written_, {});
        }
        if (mode_ == Mode::Segments) {
            if (auto ok = hand_to_zlib(Mode::Zlib); !ok) {
                return ok;
            }
        }
        const Inflater::Sink through = [this](std::span<const std::uint8_t> piece) {
            auto ok = sink_(piece);
            if (ok) {
                produced_ += piece.size();
                keep_window(piece);
            }
            return ok;
        };
        if (auto ok = zlib_->feed(input, cap_, through); !ok) {
            return ok;
        }
        if (zlib_->ended()) {
            ended_ = true;
        } else if (mode_ == Mode::Zlib && place == Place::Inner && zlib_->at_block_boundary()) {
            mode_ = Mode::Segments;
        }
        return {};
    }

    const std::uint64_t cap_;
    const Inflater::Sink& sink_;
    WorkPool& pool_;
    InflateLender* const lender_;
    const std::size_t ahead_;
    std::deque<Segment> segments_;
    std::vector<std::unique_ptr<Slot>> free_;
    std::unique_ptr<Slot> current_;
    std::expected<void, DecompressError> written_;
    std::vector<std::span<const std::uint8_t>> blocks_;
    std::optional<WipedRoom> piece_;
    std::optional<WipedRoom> gathered_;
    SecretBytes window_;
    std::uint64_t produced_ = 0;
    std::optional<Inflater> zlib_;
    Mode mode_ = Mode::Segments;
    std::size_t min_input_ = kMinSegmentInput;
    bool ended_ = false;
};

}  // namespace

std::expected<std::uint64_t, DecompressError> inflate_in_parallel(const InflateInput& next_input,
                                                                  std::uint64_t cap,
                                                                  const Inflater::Sink& sink,
                                                                  WorkPool& pool,
                                                                  InflateLender* lender) {
    return unless_out_of_memory(
        kDecompressing, [&] { return ParallelInflate(cap, sink, pool, lender).run(next_input); });
}

std::expected<std::uint64_t, DecompressError> inflate_serially(const InflateInput& next_input,
                                                               std::uint64_t cap,
                                                               const Inflater::Sink& sink) {
    auto inflater = Inflater::create();
    if (!inflater) {
        return std::unexpected(DecompressError::from_io(inflater.error()));
    }
    std::array<std::uint8_t, kInflatePieceSize> input;
    std::size_t used = 0;
    std::expected<void, DecompressError> fed;
    for (;;) {
        auto n = next_input(input);
        if (!n) {
            fed = std::unexpected(DecompressError::from_io(n.error()));
            break;
        }
        used = std::max(used, *n);
        fed = *n == 0 ? inflater->finish() : inflater->feed(std::span(input).first(*n), cap, sink);
        if (!fed || *n == 0) {
            break;
        }
    }
    secure_wipe(input.data(), used);
    if (!fed) {
        return std::unexpected(fed.error());
    }
    return inflater->produced();
}

}  // namespace kestrune
