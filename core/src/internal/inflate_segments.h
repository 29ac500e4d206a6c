// The segments of one long stream, each decoded on its own by a thread of the pool: where a
// stream is cut, the buffers each segment is decoded with, and the decoding itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "compress.h"
#include "decompress.h"
#include "isal_blocks.h"
#include "zlib_rules.h"

namespace kestrune {

// A block of our writer holds at most kCompressBlockSize bytes, which stored as is take a little
// more room. Longer input without a marker is not our writer's.
inline constexpr std::size_t kMaxSegmentInput = kCompressBlockSize + kCompressBlockSize / 8;
inline constexpr std::size_t kMaxSegmentOutput = kCompressBlockSize;
// Input is read, and lent stored blocks taken, this much at a time.
inline constexpr std::size_t kReadPieceSize = 256 * 1024;

// A segment inside the stream, or its last one.
enum class Place { Inner, Last };

// The buffers of one segment in flight, used again for later ones.
struct Slot {
    // A segment grows by whole reads until it is found too long.
    WipedRoom input{kMaxSegmentInput + kReadPieceSize};
    // One byte of room more than a block of ours holds: a full buffer shows a longer block.
    WipedRoom output{kMaxSegmentOutput + 1};
    IsalState state;  // made when first needed
    deflate::BlockCodes codes;
    // Stored blocks only: the output is written from the input as it stands, without a copy
    // (ISA-L takes tens of nanoseconds for each empty block, too).
    bool stored = false;

    // Not zeroed first: the tables are filled as they are built.
    Slot() {}  // NOLINT(modernize-use-equals-default)
};

// The slots of finished streams, wiped, serve the next ones: a fresh one costs page faults on
// megabytes of room (and far more under a memory checker), a long part of a short stream's time.
// A few are kept for the process's life, their pages with them until release_pages().
class SlotShelf {
  public:
    static SlotShelf& instance();
    std::unique_ptr<Slot> take();
    void put(std::unique_ptr<Slot> slot) noexcept;
    // Past their first pages, the shelved slots' rooms go back to the system.
    void release_pages() noexcept;

  private:
    std::mutex mutex_;
    // An eight-thread inflater's segments ahead, its current one and a spare.
    static constexpr std::size_t kShelved = 2 * 8 + 2;
    std::array<std::unique_ptr<Slot>, kShelved> slots_;
    std::size_t count_ = 0;
};

// The blocks of a segment of stored blocks only, as checked by the walk: their bytes, in place
// in the segment's input. (A segment starts on a byte boundary, so each header takes one byte.)
template <typename Use>
void for_each_stored(std::span<const std::uint8_t> in, const Use& use) {
    for (std::size_t at = 0; at < in.size();) {
        const deflate::StoredHeader header =
            *deflate::read_stored_header(in.subspan(at).first<deflate::kStoredHeaderSize>());
        if (header.length != 0) {
            use(in.subspan(at + deflate::kStoredHeaderSize, header.length));
        }
        at += deflate::kStoredHeaderSize + header.length;
        if (header.last) {
            break;
        }
    }
}

// Where the first marker in `bytes` ends, or 0 when there is none.
std::size_t find_marker_end(std::span<const std::uint8_t> bytes);

// Decodes one segment from an empty window, with ISA-L (about twice as fast as zlib here).
// Taken only when zlib's rules accept every block and the segment ends on a block boundary (the
// last one: at the stream's end); its output is then what one decoder over the whole stream
// makes there. A back-reference before the segment's start fails the decoding.
bool decode_segment(Slot& slot, Place place);

}  // namespace kestrune
