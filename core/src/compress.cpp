#include "compress.h"

#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inflate_stream.h"
#include "secret.h"

namespace kestrune {

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// One compressor per thread and level: libdeflate compressors are not shareable, and
// allocating one (about a megabyte of tables) per call would dominate small files.
libdeflate_compressor* thread_compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kCompressionLevel));
    return compressor.get();
}

libdeflate_compressor* thread_probe_compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(1));
    return compressor.get();
}

// Room kept by a thread for its later calls; wiped after each use, so it holds nothing between
// them.
class KeptRoom {
  public:
    // At least `size` bytes; what they held before is gone.
    std::uint8_t* take(std::size_t size) {
        if (size > capacity_) {
            data_.reset();
            capacity_ = 0;
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity_ = size;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

KeptRoom& read_room() {
    thread_local KeptRoom room;
    return room;
}

KeptRoom& deflate_room() {
    thread_local KeptRoom room;
    return room;
}

// Blocks of about a megabyte are made and freed on every compressing thread. By default glibc
// hands a freed one back to the system as soon as an arena's free top passes twice the last
// large block, and the next one is faulted in again page by page, which costs several times
// storing it. For the whole process, freed room is kept in the arenas up to kKeptFreeRoom each;
// buffers above kOwnMappingFrom still get a mapping of their own, given back when freed.
constexpr int kOwnMappingFrom = 32 << 20;
constexpr int kKeptFreeRoom = 32 << 20;

void keep_freed_blocks() {
    static const bool kept = [] {
        return mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom) == 1 &&
               mallopt(M_TRIM_THRESHOLD, kKeptFreeRoom) == 1;
    }();
    (void)kept;
}

// Below this, looking costs more than level 6 could waste.
constexpr std::size_t kMinProbedSize = 4096;
// Level 6 codes the bytes of each of its blocks (some tens of KiB) on their own, so their spread
// is judged in pieces about that long: a stretch whose bytes cluster counts wherever it lies.
constexpr std::size_t kSpreadPiece = 64 * 1024;
// The spread is counted on the first kSampledLine bytes of every kSampleStride: a stretch that
// shrinks by coding its bytes is longer than that, and a quarter of the bytes tell random data
// from anything else as well as all of them.
constexpr std::size_t kSampledLine = 64;
constexpr std::size_t kSampleStride = 256;
// Matching is looked for at level 1 in a window at each end; back-references reach 32 KiB, so
// data no longer than that is tried whole. Level 1 costs some fifty copies of what it reads.
constexpr std::size_t kProbeWholeUpTo = 32 * 1024;
constexpr std::size_t kProbeWindow = 4 * 1024;
// How far below 8 bits per byte the byte frequencies may lie and still look random: the
// estimate from n bytes of random data falls short by about 255 / (2 n ln 2), plus a margin
// under which coding the frequencies could gain at most about half a percent.
constexpr double kEntropyMargin = 0.04;

using ByteCounts = std::array<std::uint32_t, 256>;

// Byte counts in four tables, so that repeated bytes do not wait on each other's increments.
// The tables are cleared once per piece, not per sampled line: clearing 4 KiB for every 64
// bytes counted cost more than the counting.
struct SplitCounts {
    std::array<ByteCounts, 4> part{};

    void add(std::span<const std::uint8_t> data) {
        std::size_t i = 0;
        for (; i + 8 <= data.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, data.data() + i, 8);
            ++part[0][w & 0xFF];
            ++part[1][(w >> 8) & 0xFF];
            ++part[2][(w >> 16) & 0xFF];
            ++part[3][(w >> 24) & 0xFF];
            ++part[0][(w >> 32) & 0xFF];
            ++part[1][(w >> 40) & 0xFF];
            ++part[2][(w >> 48) & 0xFF];
            ++part[3][w >> 56];
        }
        for (; i < data.size(); ++i) {
            ++part[0][data[i]];
        }
    }

    ByteCounts total() const {
        ByteCounts counts{};
        for (std::size_t b = 0; b < counts.size(); ++b) {
            counts[b] = part[0][b] + part[1][b] + part[2][b] + part[3][b];
        }
        return counts;
    }
};

// Order-0 entropy in bits per byte.
double entropy_of(const ByteCounts& counts, std::uint64_t total) {
    const double n = static_cast<double>(total);
    double bits = 0;
    for (std::uint32_t count : counts) {
        if (count != 0) {
            const double p = count / n;
            bits -= p * std::log2(p);
        }
    }
    return bits;
}

// Whether the bytes of `piece` (or of its sample, when it is long) are spread as evenly as
// random bytes.
bool evenly_spread(std::span<const std::uint8_t> piece) {
    SplitCounts counts;
    std::uint64_t counted = 0;
    if (piece.size() < kSpreadPiece) {
        counts.add(piece);
        counted = piece.size();
    } else {
        for (std::size_t at = 0; at < piece.size(); at += kSampleStride) {
            const auto line = piece.subspan(at, std::min(kSampledLine, piece.size() - at));
            counts.add(line);
            counted += line.size();
        }
    }
    const double n = static_cast<double>(counted);
    return entropy_of(counts.total(), counted) >=
           8.0 - 255.0 / (2.0 * n * std::numbers::ln2) - kEntropyMargin;
}

// Whether level 1 shrinks `window` at all.
bool level1_shrinks(libdeflate_compressor* probe, std::span<const std::uint8_t> window) {
    std::array<std::uint8_t, kProbeWholeUpTo> out;
    // No room for even one byte less: libdeflate reports that it could not shrink it.
    const bool shrinks = libdeflate_deflate_compress(probe, window.data(), window.size(),
                                                     out.data(), window.size() - 1) != 0;
    secure_wipe(out.data(), out.size());
    return shrinks;
}

// Random or already compressed data: its bytes are evenly spread in every piece, and level 1
// finds nothing to shrink at either end. Level 6 would spend many times a copy's cost to find
// the same nothing. Depends on the bytes alone, so the output does not depend on the threads.
bool looks_incompressible(std::span<const std::uint8_t> data) {
    if (data.size() < kMinProbedSize) {
        return false;
    }
    // Pieces of kSpreadPiece, the shorter rest joined to the last one.
    const std::size_t pieces = std::max<std::size_t>(1, data.size() / kSpreadPiece);
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t from = i * kSpreadPiece;
        const std::size_t to = i + 1 == pieces ? data.size() : from + kSpreadPiece;
        if (!evenly_spread(data.subspan(from, to - from))) {
            return false;
        }
    }
    libdeflate_compressor* probe = thread_probe_compressor();
    if (probe == nullptr) {
        return false;
    }
    if (data.size() <= kProbeWholeUpTo) {
        return !level1_shrinks(probe, data);
    }
    return !level1_shrinks(probe, data.first(kProbeWindow)) &&
           !level1_shrinks(probe, data.last(kProbeWindow));
}

// Stored blocks of at most 65535 bytes each, starting on a byte boundary; the last one is
// final when `last` says so.
enum class LastStored { NotFinal, Final };

constexpr std::size_t kMaxStoredLength = 65535;

// Stored blocks, each behind its 5-byte header.
constexpr std::size_t stored_size(std::size_t length) {
    return length +
           5 * std::max<std::size_t>(1, (length + kMaxStoredLength - 1) / kMaxStoredLength);
}

// Writes `data` as stored blocks at `to`, which has room for stored_size(data.size()) bytes.
// The pieces are copied with memcpy: SecretBytes' own insert constructs byte by byte.
void store_into(std::uint8_t* to, std::span<const std::uint8_t> data, LastStored last) {
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(kMaxStoredLength, data.size() - offset);
        const bool final = last == LastStored::Final && offset + length == data.size();
        // BFINAL, BTYPE 00 and padding to the byte, then LEN and its complement, little-endian.
        to[0] = final ? 0x01 : 0x00;
        to[1] = static_cast<std::uint8_t>(length);
        to[2] = static_cast<std::uint8_t>(length >> 8);
        to[3] = static_cast<std::uint8_t>(~length);
        to[4] = static_cast<std::uint8_t>(~length >> 8);
        if (length != 0) {
            std::memcpy(to + 5, data.data() + offset, length);
        }
        to += 5 + length;
        offset += length;
    } while (offset < data.size());
}

IoError compressor_error(std::string what) {
    return IoError::custom(IoErrorKind::Other, "erreur du compresseur : " + std::move(what));
}

// Bit positions (LSB first) of the final block's header and of the end of the stream.
struct FinalBlock {
    std::uint64_t header_bit = 0;
    std::uint64_t end_bit = 0;
};

// Walks a complete stream block by block (inflate with Z_BLOCK stops at every boundary) to
// find where its final block starts and where it ends.
std::expected<FinalBlock, IoError> locate_final_block(std::span<const std::uint8_t> stream) {
    InflateStream inflater;
    if (!inflater.ready) {
        return std::unexpected(compressor_error("initialisation"));
    }
    z_stream& strm = inflater.strm;
    strm.next_in = const_cast<Bytef*>(stream.data());
    strm.avail_in = static_cast<uInt>(stream.size());
    std::array<std::uint8_t, 32 * 1024> scratch;
    struct Wipe {
        std::span<std::uint8_t> bytes;
        ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
    } wipe{scratch};
    std::uint64_t block_start = 0;
    std::optional<std::uint64_t> end_bit;
    for (;;) {
        strm.next_out = scratch.data();
        strm.avail_out = static_cast<uInt>(scratch.size());
        const int ret = inflate(&strm, Z_BLOCK);
        if (ret == Z_STREAM_END) {
            // Past the end, zlib has already dropped the padding bits: the end is taken from
            // the stop at the final block's end-of-block code.
            if (strm.avail_in != 0 || !end_bit) {
                return std::unexpected(compressor_error("fin du flux introuvable"));
            }
            return FinalBlock{block_start, *end_bit};
        }
        if (ret != Z_OK) {
            return std::unexpected(compressor_error("flux produit illisible"));
        }
        // 128: stopped at a block boundary; 64: the block just decoded was the final one.
        if ((strm.data_type & 128) != 0) {
            const std::uint64_t bit = std::uint64_t{strm.total_in} * 8 - (strm.data_type & 7);
            if ((strm.data_type & 64) != 0) {
                end_bit = bit;
            } else {
                block_start = bit;
            }
        }
    }
}

// A complete level-6 stream, with room for `extra` more bytes. It is made in the thread's kept
// room and copied out at its own length: compressible content needs far less than the bound.
std::expected<SecretBytes, IoError> deflate_whole(std::span<const std::uint8_t> data,
                                                  std::size_t extra = 0) {
    libdeflate_compressor* compressor = thread_compressor();
    if (compressor == nullptr) {
        return std::unexpected(
            IoError::custom(IoErrorKind::OutOfMemory, "compresseur indisponible"));
    }
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
    std::uint8_t* room = deflate_room().take(bound);
    const std::size_t n =
        libdeflate_deflate_compress(compressor, data.data(), data.size(), room, bound);
    struct Wipe {
        std::uint8_t* bytes;
        std::size_t size;
        ~Wipe() { secure_wipe(bytes, size); }
    } wipe{room, n};
    if (n == 0) {
        return std::unexpected(compressor_error("sortie trop grande"));
    }
    SecretBytes out(n + extra);
    std::memcpy(out.data(), room, n);
    out.resize(n);
    return out;
}

// Nothing may escape a compressing thread: running out of memory is the call's I/O error.
constexpr std::string_view kCompressing = "compresser";

std::expected<SecretBytes, IoError> whole_stream(std::span<const std::uint8_t> data) {
    if (looks_incompressible(data)) {
        SecretBytes out(stored_size(data.size()));
        store_into(out.data(), data, LastStored::Final);
        return out;
    }
    return deflate_whole(data);
}

// The stored form of a full block, ending on its empty stored block.
constexpr std::size_t kFullStoredBlock = stored_size(kCompressBlockSize) + stored_size(0);

// Rooms of kFullStoredBlock bytes, wiped, for the stored forms of the blocks to come. Fresh
// room costs a zero-fill and, as often as not, page faults: about as much as storing the block.
// A build has a few dozen blocks in flight at most; more than this are freed.
class KeptBlocks {
  public:
    static constexpr std::size_t kMostKept = 32;

    SecretBytes take() {
        {
            std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                SecretBytes room = std::move(kept_.back());
                kept_.pop_back();
                return room;
            }
        }
        return SecretBytes(kFullStoredBlock);
    }

    void give_back(SecretBytes block) noexcept {
        if (block.size() != kFullStoredBlock) {
            return;  // freed, and wiped by its allocator
        }
        secure_wipe(block.data(), block.size());
        try {
            std::lock_guard lock(mutex_);
            if (kept_.size() < kMostKept) {
                kept_.push_back(std::move(block));
            }
        } catch (...) {
            // Not kept: freed.
        }
    }

    void release() noexcept {
        std::vector<SecretBytes> freed;
        std::lock_guard lock(mutex_);
        freed.swap(kept_);
    }

  private:
    std::mutex mutex_;
    std::vector<SecretBytes> kept_;
};

KeptBlocks& kept_blocks() {
    static KeptBlocks blocks;
    return blocks;
}

std::expected<SecretBytes, IoError> block_stream(std::span<const std::uint8_t> data) {
    if (looks_incompressible(data)) {
        // Ends like every other block, on an empty stored block.
        SecretBytes out = data.size() == kCompressBlockSize
                              ? kept_blocks().take()
                              : SecretBytes(stored_size(data.size()) + stored_size(0));
        store_into(out.data(), data, LastStored::NotFinal);
        store_into(out.data() + stored_size(data.size()), {}, LastStored::NotFinal);
        return out;
    }
    // Room for the empty stored block that ends it.
    auto out = deflate_whole(data, 1 + kBlockEndMarker.size());
    if (!out) {
        return out;
    }
    auto final_block = locate_final_block(*out);
    if (!final_block) {
        return std::unexpected(final_block.error());
    }
    const auto [header_bit, end_bit] = *final_block;
    SecretBytes& bytes = *out;
    // The final block becomes an ordinary one.
    bytes[header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (header_bit % 8)));
    bytes.resize((end_bit + 7) / 8);
    const unsigned used = end_bit % 8;
    if (used != 0) {
        bytes.back() &= static_cast<std::uint8_t>((1u << used) - 1);
    }
    // An empty non-final stored block: 3 header bits (all zero), padding to the byte boundary,
    // then LEN 0000 and NLEN FFFF. The header fits in the padding when 3 bits are free.
    if (used == 0 || used > 5) {
        bytes.push_back(0x00);
    }
    bytes.insert(bytes.end(), kBlockEndMarker.begin(), kBlockEndMarker.end());
    return out;
}

std::expected<SecretBytes, IoError> split_stream(std::span<const std::uint8_t> data) {
    if (data.size() <= kCompressBlockSize) {
        return whole_stream(data);
    }
    std::vector<SecretBytes> blocks;
    std::size_t total = kFinalEmptyBlock.size();
    for (std::size_t offset = 0; offset < data.size(); offset += kCompressBlockSize) {
        auto block =
            block_stream(data.subspan(offset, std::min(kCompressBlockSize, data.size() - offset)));
        if (!block) {
            return block;
        }
        total += block->size();
        blocks.push_back(std::move(*block));
    }
    // Joined with memcpy, into room made once.
    SecretBytes out(total);
    std::uint8_t* to = out.data();
    for (const SecretBytes& block : blocks) {
        std::memcpy(to, block.data(), block.size());
        to += block.size();
    }
    std::memcpy(to, kFinalEmptyBlock.data(), kFinalEmptyBlock.size());
    return out;
}

}  // namespace

ReadScratch::ReadScratch(std::size_t size) : bytes_(read_room().take(size), size) {}

ReadScratch::~ReadScratch() {
    secure_wipe(bytes_.data(), bytes_.size());
}

void give_back_block(SecretBytes block) noexcept {
    kept_blocks().give_back(std::move(block));
}

void release_kept_blocks() noexcept {
    kept_blocks().release();
}

std::expected<SecretBytes, IoError> compress_whole(std::span<const std::uint8_t> data) {
    keep_freed_blocks();
    return unless_out_of_memory(kCompressing, [data] { return whole_stream(data); });
}

std::expected<SecretBytes, IoError> compress_block(std::span<const std::uint8_t> data) {
    keep_freed_blocks();
    return unless_out_of_memory(kCompressing, [data] { return block_stream(data); });
}

std::expected<SecretBytes, IoError> compress_bytes(std::span<const std::uint8_t> data) {
    keep_freed_blocks();
    return unless_out_of_memory(kCompressing, [data] { return split_stream(data); });
}

}  // namespace kestrune
