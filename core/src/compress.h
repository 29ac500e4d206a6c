// Raw DEFLATE (RFC 1951, no zlib or gzip framing) at level 6.
//
// A file's compressed stream is made the same way whatever the number of threads:
// - up to kCompressBlockSize bytes: one libdeflate call over the whole content;
// - more: the content is cut into kCompressBlockSize blocks, each compressed on its own with
//   compress_block (no back-reference crosses a block), each ending byte-aligned on an empty
//   non-final stored block, and the stream ends with kFinalEmptyBlock. The blocks can thus be
//   compressed in parallel and simply joined.
// Content (or a block) that looks incompressible from its bytes alone, as random or already
// compressed data does, is written as stored blocks of at most 65535 bytes instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "io.h"
#include "secret.h"

namespace kestrune {

inline constexpr int kCompressionLevel = 6;
inline constexpr std::size_t kCompressBlockSize = std::size_t{1} << 20;
// The end of every block of a longer stream: the LEN and NLEN of its empty stored block.
inline constexpr std::array<std::uint8_t, 4> kBlockEndMarker = {0x00, 0x00, 0xFF, 0xFF};
// A final fixed-Huffman block holding only its end-of-block code.
inline constexpr std::array<std::uint8_t, 2> kFinalEmptyBlock = {0x03, 0x00};

// The whole content's compressed stream, as laid out above.
std::expected<SecretBytes, IoError> compress_bytes(std::span<const std::uint8_t> data);

// One block of a longer stream: non-final, ending on a byte boundary, independent of the
// blocks around it. Safe to call from several threads at once.
std::expected<SecretBytes, IoError> compress_block(std::span<const std::uint8_t> data);

// Takes back a block that compress_block made, once its bytes are used: it is wiped, and the
// room of a full block's stored form is kept for the next one, which then costs neither an
// allocation nor a zero-fill. Safe to call from several threads at once.
void give_back_block(SecretBytes block) noexcept;

// Frees the rooms that give_back_block keeps, once a build is over.
void release_kept_blocks() noexcept;

// One libdeflate call: a complete stream. Safe to call from several threads at once.
std::expected<SecretBytes, IoError> compress_whole(std::span<const std::uint8_t> data);

// Room that the calling thread keeps for the bytes it reads before compressing them, so that a
// file or block costs neither an allocation nor a zero-fill of its own. What it held is wiped
// when the use ends. One use at a time per thread.
class ReadScratch {
  public:
    explicit ReadScratch(std::size_t size);
    ~ReadScratch();
    ReadScratch(const ReadScratch&) = delete;
    ReadScratch& operator=(const ReadScratch&) = delete;

    std::span<std::uint8_t> bytes() const noexcept { return bytes_; }

  private:
    std::span<std::uint8_t> bytes_;
};

}  // namespace kestrune
