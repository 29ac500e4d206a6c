// An entry whose DEFLATE stream is nothing but stored blocks, as our writer makes for data that
// does not shrink: its content is already in the stream, so it is written from there, in one
// call, instead of being copied out and wiped again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "io.h"

namespace kestrune {

// The content's length when `stream` is stored blocks from its first byte up to a final one,
// each header and length as zlib checks them, and that content is at most `cap` bytes; nothing
// otherwise (another block type, a bad length, no final block, or over the cap), for a decoder
// to judge. Bytes after the final block are ignored, as every decoder ignores them.
std::optional<std::uint64_t> stored_run_length(std::span<const std::uint8_t> stream,
                                               std::uint64_t cap);

// Writes the content of a stream that stored_run_length accepted.
std::expected<void, IoError> write_stored_run(int fd, std::span<const std::uint8_t> stream);

// Writes `pieces` one after another, a few hundred to a call.
std::expected<void, IoError> write_pieces(int fd,
                                          std::span<const std::span<const std::uint8_t>> pieces);

}  // namespace kestrune
