// Every use of ISA-L's internal state (inflate_state's fields, its block states) is here. They
// were checked against ISA-L 2.30.0 (Debian's libisal-dev 2.30.0-5): another version must be
// checked again, with the decoder tests and the fuzzers' corpora.
#include "isal_blocks.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "decompress.h"
#include "secret.h"

namespace kestrune {

using deflate::BitInput;
using deflate::bits_from;
using deflate::BlockCodes;
using deflate::BlockHeader;
using deflate::BlockType;
using deflate::BlockWalk;
using deflate::fixed_codes;

void IsalStateDeleter::operator()(inflate_state* state) const noexcept {
    wipe_isal_state(*state);
    delete state;
}

IsalState make_isal_state() {
    return IsalState(new (std::nothrow) inflate_state);
}

void wipe_isal_state(inflate_state& state) noexcept {
    secure_wipe(state.tmp_in_buffer, sizeof state.tmp_in_buffer);
    secure_wipe(state.tmp_out_buffer, sizeof state.tmp_out_buffer);
}

namespace {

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

}  // namespace

BlockWalk isal_blocks(std::span<const std::uint8_t> input, std::span<std::uint8_t> out,
                      BlockCodes& codes, inflate_state& state, std::size_t& produced) {
    std::size_t written = 0;
    bool isal_ready = false;
    // ISA-L only for the first block or after a block of some output.
    std::size_t last_output = kIsalLeastOutput;
    std::size_t at = 0;
    BlockWalk walk = BlockWalk::Other;
    for (;;) {
        if (at == input.size() * 8) {
            walk = BlockWalk::Boundary;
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
            walk = BlockWalk::End;
            break;
        }
    }
    produced = written;
    return walk;
}

std::optional<std::size_t> inflate_whole_fast(std::span<const std::uint8_t> stream,
                                              std::span<std::uint8_t> out) {
    thread_local IsalState state = make_isal_state();
    thread_local std::unique_ptr<BlockCodes> codes(new (std::nothrow) BlockCodes);
    if (!state || !codes || stream.size() > std::numeric_limits<std::uint32_t>::max() ||
        out.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    std::size_t produced = 0;
    const BlockWalk walk = isal_blocks(stream, out, *codes, *state, produced);
    // The state outlives the entry: its buffer held the history and the first output of each
    // block, at most twice the output and ISA-L's few bytes of slack.
    secure_wipe(state->tmp_out_buffer, std::min(sizeof state->tmp_out_buffer, 2 * produced + 4096));
    if (walk != BlockWalk::End) {
        return std::nullopt;
    }
    return produced;
}

}  // namespace kestrune
