#include "compress.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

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

// Below this, looking costs more than level 6 could waste.
constexpr std::size_t kMinProbedSize = 4096;
// Back-references reach 32 KiB back, so a window this long shows what matching can find.
constexpr std::size_t kProbeWindow = 32 * 1024;
constexpr std::size_t kProbeWindows = 4;
// How far below 8 bits per byte the byte frequencies may lie and still look random: the
// estimate from n bytes of random data falls short by about 255 / (2 n ln 2), plus a margin
// under which coding the frequencies could gain at most about half a percent.
constexpr double kEntropyMargin = 0.04;

// Order-0 entropy in bits per byte.
double byte_entropy(std::span<const std::uint8_t> data) {
    std::array<std::uint32_t, 256> counts{};
    for (std::uint8_t b : data) {
        ++counts[b];
    }
    const double n = static_cast<double>(data.size());
    double bits = 0;
    for (std::uint32_t count : counts) {
        if (count != 0) {
            const double p = count / n;
            bits -= p * std::log2(p);
        }
    }
    return bits;
}

// Random or already compressed data: its bytes are evenly spread, and level 1 shrinks none of
// a few windows taken across it. Level 6 would spend several times a copy's cost to find the
// same nothing. Depends on the bytes alone, so the output does not depend on the threads.
bool looks_incompressible(std::span<const std::uint8_t> data) {
    if (data.size() < kMinProbedSize) {
        return false;
    }
    const double n = static_cast<double>(data.size());
    if (byte_entropy(data) < 8.0 - 255.0 / (2.0 * n * std::numbers::ln2) - kEntropyMargin) {
        return false;
    }
    libdeflate_compressor* probe = thread_probe_compressor();
    if (probe == nullptr) {
        return false;
    }
    const std::size_t window = std::min(kProbeWindow, data.size());
    const std::size_t windows = std::min(kProbeWindows, data.size() / window);
    std::array<std::uint8_t, kProbeWindow> out;
    for (std::size_t i = 0; i < windows; ++i) {
        // Evenly spread, the last one ending with the data.
        const std::size_t at = windows == 1 ? 0 : i * (data.size() - window) / (windows - 1);
        // No room for even one byte less: libdeflate reports that it could not shrink it.
        if (libdeflate_deflate_compress(probe, data.data() + at, window, out.data(), window - 1) !=
            0) {
            return false;
        }
    }
    return true;
}

// Stored blocks of at most 65535 bytes each, starting on a byte boundary; the last one is
// final when `last` says so.
enum class LastStored { NotFinal, Final };

constexpr std::size_t kMaxStoredLength = 65535;

std::vector<std::uint8_t> store(std::span<const std::uint8_t> data, LastStored last) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size() + 5 * (data.size() / kMaxStoredLength + 2));
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(kMaxStoredLength, data.size() - offset);
        const bool final = last == LastStored::Final && offset + length == data.size();
        // BFINAL, BTYPE 00 and padding to the byte, then LEN and its complement, little-endian.
        out.push_back(final ? 0x01 : 0x00);
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(~length));
        out.push_back(static_cast<std::uint8_t>(~length >> 8));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    } while (offset < data.size());
    return out;
}

IoError compressor_error(std::string what) {
    return IoError::custom(IoErrorKind::Other, "erreur du compresseur : " + std::move(what));
}

struct InflateStream {
    z_stream strm{};
    bool ready = false;
    InflateStream() { ready = inflateInit2(&strm, -MAX_WBITS) == Z_OK; }
    ~InflateStream() {
        if (ready) {
            inflateEnd(&strm);
        }
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
};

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

// A complete level-6 stream.
std::expected<std::vector<std::uint8_t>, IoError> deflate_whole(
    std::span<const std::uint8_t> data) {
    libdeflate_compressor* compressor = thread_compressor();
    if (compressor == nullptr) {
        return std::unexpected(
            IoError::custom(IoErrorKind::OutOfMemory, "compresseur indisponible"));
    }
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, data.size()));
    const std::size_t n =
        libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size());
    if (n == 0) {
        return std::unexpected(compressor_error("sortie trop grande"));
    }
    out.resize(n);
    return out;
}

// Nothing may escape a compressing thread: running out of memory is the call's I/O error.
template <class F>
std::expected<std::vector<std::uint8_t>, IoError> without_throwing(F&& compress) {
    try {
        return compress();
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            IoError::custom(IoErrorKind::OutOfMemory, "mémoire insuffisante pour compresser"));
    }
}

std::expected<std::vector<std::uint8_t>, IoError> whole_stream(std::span<const std::uint8_t> data) {
    if (looks_incompressible(data)) {
        return store(data, LastStored::Final);
    }
    return deflate_whole(data);
}

std::expected<std::vector<std::uint8_t>, IoError> block_stream(std::span<const std::uint8_t> data) {
    if (looks_incompressible(data)) {
        // Ends like every other block, on an empty stored block.
        auto out = store(data, LastStored::NotFinal);
        out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
        return out;
    }
    auto out = deflate_whole(data);
    if (!out) {
        return out;
    }
    auto final_block = locate_final_block(*out);
    if (!final_block) {
        return std::unexpected(final_block.error());
    }
    const auto [header_bit, end_bit] = *final_block;
    std::vector<std::uint8_t>& bytes = *out;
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
    bytes.insert(bytes.end(), {0x00, 0x00, 0xFF, 0xFF});
    return out;
}

std::expected<std::vector<std::uint8_t>, IoError> split_stream(std::span<const std::uint8_t> data) {
    if (data.size() <= kCompressBlockSize) {
        return whole_stream(data);
    }
    std::vector<std::uint8_t> out;
    for (std::size_t offset = 0; offset < data.size(); offset += kCompressBlockSize) {
        auto block =
            block_stream(data.subspan(offset, std::min(kCompressBlockSize, data.size() - offset)));
        if (!block) {
            return block;
        }
        out.insert(out.end(), block->begin(), block->end());
    }
    out.insert(out.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
    return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> compress_whole(
    std::span<const std::uint8_t> data) {
    return without_throwing([data] { return whole_stream(data); });
}

std::expected<std::vector<std::uint8_t>, IoError> compress_block(
    std::span<const std::uint8_t> data) {
    return without_throwing([data] { return block_stream(data); });
}

std::expected<std::vector<std::uint8_t>, IoError> compress_bytes(
    std::span<const std::uint8_t> data) {
    return without_throwing([data] { return split_stream(data); });
}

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

IoError out_of_memory() {
    return IoError::custom(IoErrorKind::OutOfMemory, "mémoire insuffisante pour décompresser");
}

}  // namespace

struct Inflater::State {
    InflateStream stream;
    std::array<std::uint8_t, kInflatePieceSize> piece;
};

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

std::expected<Inflater, IoError> Inflater::create() {
    std::unique_ptr<State> state(new (std::nothrow) State);
    if (!state || !state->stream.ready) {
        return std::unexpected(out_of_memory());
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
        return std::unexpected(out_of_memory());
    }
    inflater->produced_ = produced;
    return inflater;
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
            strm.next_out = state_->piece.data();
            strm.avail_out = static_cast<uInt>(state_->piece.size());
            const int ret = inflate(&strm, Z_NO_FLUSH);
            if (ret == Z_MEM_ERROR) {
                return std::unexpected(DecompressError::from_io(out_of_memory()));
            }
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                const char* why = strm.msg != nullptr ? strm.msg : "flux invalide";
                return std::unexpected(
                    DecompressError::malformed(std::string("flux DEFLATE invalide : ") + why));
            }
            const std::size_t n = state_->piece.size() - strm.avail_out;
            if (n != 0) {
                if (produced_ > cap || n > cap - produced_) {
                    return std::unexpected(DecompressError::cap_exceeded());
                }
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
        return std::unexpected(DecompressError::malformed("flux DEFLATE inachevé"));
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, DecompressError> decompress_bytes_capped(
    std::span<const std::uint8_t> data, std::uint64_t cap) {
    try {
        auto inflater = Inflater::create();
        if (!inflater) {
            return std::unexpected(DecompressError::from_io(inflater.error()));
        }
        std::vector<std::uint8_t> out;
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
    } catch (const std::bad_alloc&) {
        return std::unexpected(DecompressError::from_io(out_of_memory()));
    }
}

// ---- one long stream on several threads ----

namespace {

// Our writer ends every block with an empty stored block: its LEN and NLEN.
constexpr std::array<std::uint8_t, 4> kBlockEndMarker = {0x00, 0x00, 0xFF, 0xFF};
// A block of our writer holds at most kCompressBlockSize bytes, which stored as is take a little
// more room. Longer input without a marker is not our writer's.
constexpr std::size_t kMaxSegmentInput = kCompressBlockSize + kCompressBlockSize / 8;
constexpr std::size_t kMaxSegmentOutput = kCompressBlockSize;
constexpr std::size_t kInflateWindow = 32 * 1024;
constexpr std::size_t kReadPieceSize = 256 * 1024;
// Segments decoded ahead of the one being written, per thread: memory stays a few MiB each.
constexpr std::size_t kSegmentsAheadPerThread = 2;

enum class Place { Inner, Last };

// Decodes one segment from an empty window, with ISA-L (about twice as fast as zlib here).
// Taken only when the decoder stops exactly at its last byte on a byte-aligned block boundary
// with nothing held back (for the last segment: at the stream's end), so its output is what one
// decoder over the whole stream makes there; a back-reference before the segment's start fails
// the decoding.
std::optional<std::vector<std::uint8_t>> decode_segment(std::span<const std::uint8_t> input,
                                                        Place place) {
    try {
        auto state = std::make_unique<inflate_state>();
        isal_inflate_init(state.get());
        state->crc_flag = ISAL_DEFLATE;
        // One byte of room more than a block of ours holds: a full buffer shows a longer block.
        std::vector<std::uint8_t> out(kMaxSegmentOutput + 1);
        state->next_in = const_cast<std::uint8_t*>(input.data());
        state->avail_in = static_cast<std::uint32_t>(input.size());
        state->next_out = out.data();
        state->avail_out = static_cast<std::uint32_t>(out.size());
        const int ret = isal_inflate(state.get());
        out.resize(out.size() - state->avail_out);
        const bool flushed =
            state->avail_out != 0 && state->tmp_out_valid == state->tmp_out_processed;
        if (ret != ISAL_DECOMP_OK || !flushed) {
            return std::nullopt;
        }
        if (state->block_state == ISAL_BLOCK_INPUT_DONE ||
            state->block_state == ISAL_BLOCK_FINISH) {
            return place == Place::Last ? std::optional(std::move(out)) : std::nullopt;
        }
        // Out of input before the next header, ISA-L may already be in its header state, but
        // then with no bit of it taken.
        const bool before_header =
            state->block_state == ISAL_BLOCK_NEW_HDR || state->block_state == ISAL_BLOCK_HDR;
        const bool at_block_boundary = before_header && state->read_in_length == 0 &&
                                       state->tmp_in_size == 0 && state->bfinal == 0;
        if (place == Place::Last || state->avail_in != 0 || !at_block_boundary) {
            return std::nullopt;
        }
        return out;
    } catch (const std::bad_alloc&) {
        // Left to the single decoder.
        return std::nullopt;
    }
}

class ParallelInflate {
  public:
    ParallelInflate(std::uint64_t cap, const Inflater::Sink& sink, WorkPool& pool)
        : cap_(cap), sink_(sink), pool_(pool), ahead_(pool.size() * kSegmentsAheadPerThread) {}

    std::expected<std::uint64_t, DecompressError> run(const InflateInput& next_input) {
        std::vector<std::uint8_t> piece(kReadPieceSize);
        std::vector<std::uint8_t> carry;
        std::size_t scanned = 0;
        for (;;) {
            auto n = next_input(piece);
            if (!n) {
                return std::unexpected(DecompressError::from_io(n.error()));
            }
            if (*n == 0) {
                break;
            }
            if (single_) {
                if (auto ok = feed_single(std::span(piece).first(*n)); !ok) {
                    return std::unexpected(ok.error());
                }
                continue;
            }
            carry.insert(carry.end(), piece.begin(),
                         piece.begin() + static_cast<std::ptrdiff_t>(*n));
            // A marker may straddle two reads.
            for (;;) {
                const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
                const void* hit = ::memmem(carry.data() + from, carry.size() - from,
                                           kBlockEndMarker.data(), kBlockEndMarker.size());
                if (hit == nullptr) {
                    scanned = carry.size();
                    break;
                }
                const auto end =
                    static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - carry.data()) +
                    kBlockEndMarker.size();
                std::vector<std::uint8_t> rest(carry.begin() + static_cast<std::ptrdiff_t>(end),
                                               carry.end());
                carry.resize(end);
                if (auto ok = take(std::move(carry), Place::Inner); !ok) {
                    return std::unexpected(ok.error());
                }
                carry = std::move(rest);
                scanned = 0;
            }
            if (!single_ && carry.size() > kMaxSegmentInput) {
                if (auto ok = settle_all(); !ok) {
                    return std::unexpected(ok.error());
                }
                if (!single_) {
                    if (auto ok = start_single(); !ok) {
                        return std::unexpected(ok.error());
                    }
                }
            }
            if (single_) {
                if (auto ok = feed_single(carry); !ok) {
                    return std::unexpected(ok.error());
                }
                carry.clear();
            }
        }
        if (!single_) {
            if (auto ok = take(std::move(carry), Place::Last); !ok) {
                return std::unexpected(ok.error());
            }
            if (auto ok = settle_all(); !ok) {
                return std::unexpected(ok.error());
            }
        }
        if (single_) {
            if (auto ok = single_->finish(); !ok) {
                return std::unexpected(ok.error());
            }
            return single_->produced();
        }
        return produced_;
    }

  private:
    struct Segment {
        std::shared_ptr<const std::vector<std::uint8_t>> input;
        Place place = Place::Inner;
        std::future<std::optional<std::vector<std::uint8_t>>> output;
    };

    std::expected<void, DecompressError> take(std::vector<std::uint8_t> input, Place place) {
        while (!single_ && segments_.size() >= ahead_) {
            if (auto ok = settle_front(); !ok) {
                return ok;
            }
        }
        if (single_) {
            return feed_single(input);
        }
        auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(input));
        segments_.push_back(
            {shared, place,
             pool_.submit([shared, place] { return decode_segment(*shared, place); },
                          Urgency::Urgent)});
        return {};
    }

    std::expected<void, DecompressError> settle_all() {
        while (!single_ && !segments_.empty()) {
            if (auto ok = settle_front(); !ok) {
                return ok;
            }
        }
        return {};
    }

    // Writes the oldest segment's output. A segment that fails may end at a marker inside a
    // block (stored bytes, or coded bits that happen to look like one): it is joined with the
    // next ones until they decode as one block. Failing that, it and every later segment go to
    // the single decoder.
    std::expected<void, DecompressError> settle_front() {
        Segment segment = std::move(segments_.front());
        segments_.pop_front();
        auto output = segment.output.get();
        std::vector<std::uint8_t> joined;
        if (!output && !segments_.empty()) {
            joined = *segment.input;
            while (!output && !segments_.empty() && joined.size() <= kMaxSegmentInput) {
                const Segment next = std::move(segments_.front());
                segments_.pop_front();
                joined.insert(joined.end(), next.input->begin(), next.input->end());
                output = decode_segment(joined, next.place);
            }
        }
        if (!output) {
            if (auto ok = start_single(); !ok) {
                return ok;
            }
            if (auto ok = feed_single(joined.empty() ? *segment.input : joined); !ok) {
                return ok;
            }
            while (!segments_.empty()) {
                auto input = std::move(segments_.front().input);
                segments_.pop_front();
                if (auto ok = feed_single(*input); !ok) {
                    return ok;
                }
            }
            return {};
        }
        for (std::size_t at = 0; at < output->size(); at += kInflatePieceSize) {
            const std::size_t n = std::min(kInflatePieceSize, output->size() - at);
            if (produced_ > cap_ || n > cap_ - produced_) {
                return std::unexpected(DecompressError::cap_exceeded());
            }
            if (auto ok = sink_(std::span(*output).subspan(at, n)); !ok) {
                return std::unexpected(DecompressError::from_io(ok.error()));
            }
            produced_ += n;
        }
        keep_window(*output);
        return {};
    }

    // The last 32 KiB written: what a decoder taking over needs.
    void keep_window(std::span<const std::uint8_t> output) {
        if (output.size() >= kInflateWindow) {
            window_.assign(output.end() - kInflateWindow, output.end());
            return;
        }
        window_.insert(window_.end(), output.begin(), output.end());
        if (window_.size() > kInflateWindow) {
            window_.erase(window_.begin(),
                          window_.end() - static_cast<std::ptrdiff_t>(kInflateWindow));
        }
    }

    std::expected<void, DecompressError> start_single() {
        auto inflater = Inflater::resume(window_, produced_);
        if (!inflater) {
            return std::unexpected(DecompressError::from_io(inflater.error()));
        }
        single_.emplace(std::move(*inflater));
        return {};
    }

    std::expected<void, DecompressError> feed_single(std::span<const std::uint8_t> input) {
        return single_->feed(input, cap_, sink_);
    }

    const std::uint64_t cap_;
    const Inflater::Sink& sink_;
    WorkPool& pool_;
    const std::size_t ahead_;
    std::deque<Segment> segments_;
    std::vector<std::uint8_t> window_;
    std::uint64_t produced_ = 0;
    std::optional<Inflater> single_;
};

}  // namespace

std::expected<std::uint64_t, DecompressError> inflate_in_parallel(const InflateInput& next_input,
                                                                  std::uint64_t cap,
                                                                  const Inflater::Sink& sink,
                                                                  WorkPool& pool) {
    return ParallelInflate(cap, sink, pool).run(next_input);
}

}  // namespace kestrune
