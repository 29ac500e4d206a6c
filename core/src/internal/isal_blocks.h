// The block-by-block driver of ISA-L's inflater, about twice as fast as zlib: every block header
// is read with zlib's rules first (see zlib_rules.h), so that a stream zlib refuses is refused
// here too. ISA-L's state is reached into only in isal_blocks.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zlib_rules.h"

struct inflate_state;

namespace kestrune {

// ISA-L keeps the latest output (its history) and input in its state between calls: it is
// wiped when freed.
struct IsalStateDeleter {
    void operator()(inflate_state* state) const noexcept;
};
using IsalState = std::unique_ptr<inflate_state, IsalStateDeleter>;

// Null when memory runs out.
IsalState make_isal_state();

// Wipes what the state holds of the streams it decoded, so that it may be kept for later ones.
void wipe_isal_state(inflate_state& state) noexcept;

// Decodes `input` from an empty window into `out`, one block at a time, each header read with
// zlib's rules first: a stream zlib refuses is refused here too. Stored blocks are copied, and
// Huffman-coded blocks decoded with zlib's rules, but for blocks of a dynamic block's complete
// codes (which have no codeword outside them) after a block of some output: ISA-L decodes
// those, and refuses distances before the start of the output as zlib does. `produced`: the
// bytes written.
deflate::BlockWalk isal_blocks(std::span<const std::uint8_t> input, std::span<std::uint8_t> out,
                               deflate::BlockCodes& codes, inflate_state& state,
                               std::size_t& produced);

}  // namespace kestrune
