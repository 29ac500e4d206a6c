// Raw DEFLATE (RFC 1951, no zlib or gzip framing) at level 6, and decompression under a cap on
// the output so that a small entry cannot expand without bound.
//
// A file's compressed stream is made the same way whatever the number of threads:
// - up to kCompressBlockSize bytes: one libdeflate call over the whole content;
// - more: the content is cut into kCompressBlockSize blocks, each compressed on its own with
//   compress_block (no back-reference crosses a block), each ending byte-aligned on an empty
//   non-final stored block, and the stream ends with kFinalEmptyBlock. The blocks can thus be
//   compressed in parallel and simply joined.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "io.h"

namespace kestrune {

inline constexpr int kCompressionLevel = 6;
inline constexpr std::size_t kCompressBlockSize = std::size_t{1} << 20;
// Decompressed output is produced in pieces of at most this size.
inline constexpr std::size_t kInflatePieceSize = 64 * 1024;
// A final fixed-Huffman block holding only its end-of-block code.
inline constexpr std::array<std::uint8_t, 2> kFinalEmptyBlock = {0x03, 0x00};

inline constexpr std::string_view kDecompressCapExceeded =
    "sortie décompressée dépasse la limite autorisée (décompression bombe suspectée)";

// The whole content's compressed stream, as laid out above.
std::expected<std::vector<std::uint8_t>, IoError> compress_bytes(
    std::span<const std::uint8_t> data);

// One block of a longer stream: non-final, ending on a byte boundary, independent of the
// blocks around it. Safe to call from several threads at once.
std::expected<std::vector<std::uint8_t>, IoError> compress_block(
    std::span<const std::uint8_t> data);

// One libdeflate call: a complete stream. Safe to call from several threads at once.
std::expected<std::vector<std::uint8_t>, IoError> compress_whole(
    std::span<const std::uint8_t> data);

// Fails with kind OutOfMemory when the output would exceed `cap` bytes (exactly `cap` is
// accepted), and with another kind for a malformed or unfinished stream.
std::expected<std::vector<std::uint8_t>, IoError> decompress_bytes_capped(
    std::span<const std::uint8_t> data, std::uint64_t cap);

// Streaming raw inflate: compressed bytes go in as they are read, output comes out in pieces
// of at most kInflatePieceSize, each checked against the cap before it is handed on.
class Inflater {
  public:
    using Sink = std::function<std::expected<void, IoError>(std::span<const std::uint8_t>)>;

    static std::expected<Inflater, IoError> create();
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;
    ~Inflater();

    // Feeds the next compressed bytes. The output so far plus each new piece must stay within
    // `cap`. Input after the end of the stream is ignored. A sink failure is returned as is.
    std::expected<void, IoError> feed(std::span<const std::uint8_t> input, std::uint64_t cap,
                                      const Sink& sink);
    // Called once all input was fed: fails unless the stream reached its end.
    std::expected<void, IoError> finish() const;

    bool ended() const noexcept { return ended_; }
    std::uint64_t produced() const noexcept { return produced_; }

  private:
    struct State;
    explicit Inflater(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
};

}  // namespace kestrune
