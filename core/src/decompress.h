// Decompression of raw DEFLATE under a cap on the output, so that a small entry cannot expand
// without bound. Every decoder here gives zlib's verdict on every stream; the streams of our own
// writer (see compress.h) are also decoded block by block on several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "byte_stream.h"
#include "io.h"
#include "secret.h"
#include "work_pool.h"

namespace kestrune {

// Decompressed output is produced in pieces of at most this size.
inline constexpr std::size_t kInflatePieceSize = 64 * 1024;

// Room of a fixed size for plaintext, neither filled when made (its pages are only touched as
// they are written) nor wiped beyond what was written to it.
class WipedRoom {
  public:
    explicit WipedRoom(std::size_t capacity)
        : bytes_(new std::uint8_t[capacity]), capacity_(capacity) {}
    WipedRoom(WipedRoom&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)),
          written_(std::exchange(other.written_, 0)),
          unmarked_(std::exchange(other.unmarked_, 0)) {}
    WipedRoom& operator=(WipedRoom&&) = delete;
    ~WipedRoom() { secure_wipe(bytes_.get(), written_); }

    std::uint8_t* data() { return bytes_.get(); }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
    std::span<std::uint8_t> room() { return {bytes_.get(), capacity_}; }
    // The first `n` bytes were written.
    void wrote(std::size_t n) {
        size_ = n;
        written_ = std::max(written_, n);
    }
    // The room after the bytes in use, at most `most` long, to be written (and so wiped).
    std::span<std::uint8_t> grow(std::size_t most) {
        unmarked_ = written_;
        written_ = std::max(written_, size_ + most);
        return {bytes_.get() + size_, most};
    }
    // After grow(), only the first `n` bytes of the room were written after all (a read that
    // told how much it wrote): the rest need not be wiped.
    void grown_by(std::size_t n) {
        written_ = std::max(unmarked_, size_ + n);
        size_ += n;
    }
    void append(std::span<const std::uint8_t> more) {
        std::memcpy(bytes_.get() + size_, more.data(), more.size());
        wrote(size_ + more.size());
    }
    // Wipes what was written so far.
    void wipe() {
        secure_wipe(bytes_.get(), written_);
        size_ = 0;
        written_ = 0;
        unmarked_ = 0;
    }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::size_t written_ = 0;
    std::size_t unmarked_ = 0;  // written_ before the last grow()
};

inline constexpr std::string_view kDecompressCapExceeded =
    "sortie décompressée dépasse la limite autorisée (décompression bombe suspectée)";
inline constexpr std::string_view kDecompressUnfinished = "flux DEFLATE inachevé";
// What runs out of memory, when it does.
inline constexpr std::string_view kDecompressing = "décompresser";

// Why a decompression stopped. The cap has its own kind, so that a real allocation failure
// (an `Io` of kind OutOfMemory) is never taken for it.
struct DecompressError {
    enum class Kind { CapExceeded, Malformed, Io };
    Kind kind = Kind::Malformed;
    IoError io;  // Io: the failure itself; otherwise the decoder's own text

    static DecompressError cap_exceeded();
    static DecompressError malformed(std::string why);
    static DecompressError from_io(IoError error);
};

// Fails with CapExceeded when the output would exceed `cap` bytes (exactly `cap` is accepted),
// with Malformed for a malformed or unfinished stream. Every decoder of the engine gives this
// function's verdict (zlib's) on every stream.
std::expected<SecretBytes, DecompressError> decompress_bytes_capped(
    std::span<const std::uint8_t> data, std::uint64_t cap);

// A whole stream decoded at once by ISA-L, when zlib would accept it too: the
// output's length, or nothing when the stream is refused, unfinished or longer than `out` (then
// Inflater decides how it fails). Input after the stream's end is ignored.
std::optional<std::size_t> inflate_whole_fast(std::span<const std::uint8_t> stream,
                                              std::span<std::uint8_t> out);

// Streaming raw inflate: compressed bytes go in as they are read, output comes out in pieces
// of at most kInflatePieceSize, each checked against the cap before it is handed on.
class Inflater {
  public:
    using Sink = std::function<std::expected<void, IoError>(std::span<const std::uint8_t>)>;

    static std::expected<Inflater, IoError> create();
    // Takes a stream up at a block boundary, `produced` bytes in, `window` being the output's
    // last 32 KiB (or all of it, when shorter).
    static std::expected<Inflater, IoError> resume(std::span<const std::uint8_t> window,
                                                   std::uint64_t produced);
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;
    ~Inflater();

    // Starts again like resume, keeping the decoder's memory.
    std::expected<void, IoError> restart(std::span<const std::uint8_t> window,
                                         std::uint64_t produced);
    // All input fed so far is decoded, and it ended on a block boundary before the last block.
    bool at_block_boundary() const noexcept;
    // Feeds the next compressed bytes. The output so far plus each new piece must stay within
    // `cap`. Input after the end of the stream is ignored. A sink failure is returned as Io.
    std::expected<void, DecompressError> feed(std::span<const std::uint8_t> input,
                                              std::uint64_t cap, const Sink& sink);
    // Called once all input was fed: fails unless the stream reached its end.
    std::expected<void, DecompressError> finish() const;

    bool ended() const noexcept { return ended_; }
    std::uint64_t produced() const noexcept { return produced_; }

  private:
    struct State;
    explicit Inflater(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
};

// Several pieces of output in order, handed on in one call: a run of stored blocks.
using Pieces = std::span<const std::span<const std::uint8_t>>;
using PiecesSink = std::function<std::expected<void, IoError>(Pieces)>;

// Inflates the stream of one long entry as `input` is read, under the same rules as Inflater.
// The blocks of our own writer (each ends on an empty stored block, and no back-reference
// crosses it) are decoded on the pool's threads; anything else falls back to one decoder from
// the first block that could not be taken, with the same output and errors. Runs of stored
// blocks are written from the bytes the input lends. A read may give fewer bytes than asked,
// none only at the input's end; a read failure is returned as Io. Where `pieces` is given,
// stored blocks that lie together go to it at once instead of one by one to `sink`.
std::expected<std::uint64_t, DecompressError> inflate_in_parallel(ByteReader& input,
                                                                  std::uint64_t cap,
                                                                  const Inflater::Sink& sink,
                                                                  WorkPool& pool,
                                                                  const PiecesSink& pieces = {});

// The same on the calling thread alone, with one decoder.
std::expected<std::uint64_t, DecompressError> inflate_serially(ByteReader& input, std::uint64_t cap,
                                                               const Inflater::Sink& sink);

// The parallel decoder keeps the pages of its rooms from one stream to the next (wiped);
// once a pass over a container ends, this gives them back to the system.
void release_decoder_pages() noexcept;

}  // namespace kestrune
