// One verdict per stream: the parallel inflater at 1, 2 and 8 threads (and with its input lent in
// small views), and the whole-buffer decoder where it answers, must give one zlib decoder's
// bytes, or its error. The first byte picks the cap and how the input is read; the rest is the
// raw DEFLATE stream, or with bit 2 of the first byte, a short description that grows into a
// longer one (see grow()).
//
// Built twice. inflate_fuzz keeps its streams within a few KiB, so that many hundreds of inputs
// run each second. inflate_long_fuzz (KESTRUNE_LONG_STREAMS=1) grows every input into a stream of
// up to a MiB and a half, so that segments of a MiB and more, chunk boundaries and the one decoder
// that takes over a long stream without markers are reached from a few bytes. Each such input costs
// as much as a hundred short ones or more: mixed in, they took nearly all of the fuzzer's time.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "byte_stream.h"
#include "decompress.h"
#include "work_pool.h"

namespace {

// One zlib decoder's bytes for the stream at hand, kept from input to input: growing fresh
// buffers to megabytes took most of a long input's time.
std::vector<std::uint8_t> reference;

// A decoder's output as it comes, compared with `reference` there and then rather than kept.
class Output {
  public:
    struct End {};
    End end() const { return {}; }
    template <class It>
    void insert(End, It first, It last) {
        const auto n = static_cast<std::size_t>(last - first);
        same_ = same_ && size_ + n <= reference.size() &&
                std::equal(first, last, reference.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += n;
    }
    void clear() {
        size_ = 0;
        same_ = true;
    }
    // All of `reference`.
    void whole() {
        size_ = reference.size();
        same_ = true;
    }
    std::size_t size() const { return size_; }
    bool operator==(const Output&) const = default;

  private:
    std::size_t size_ = 0;
    bool same_ = true;  // as far as it goes
};

struct Outcome {
    std::optional<kestrune::DecompressError::Kind> error;
    Output output;
    bool operator==(const Outcome&) const = default;
};

// Read in pieces of at most `read_most` bytes and lent in views of at most `lend_most`.
class SlicedReader final : public kestrune::ByteReader {
  public:
    SlicedReader(std::span<const std::uint8_t> data, std::size_t read_most, std::size_t lend_most)
        : input_(data), read_most_(read_most), lend_most_(lend_most) {}
    std::expected<std::size_t, kestrune::IoError> read(std::span<std::uint8_t> out) override {
        return input_.read(out.first(std::min(out.size(), read_most_)));
    }
    std::expected<std::span<const std::uint8_t>, kestrune::IoError> lend() override {
        auto lent = input_.lend();
        return lent->first(std::min(lent->size(), lend_most_));
    }
    void advance(std::size_t n) override { input_.advance(n); }

  private:
    kestrune::SpanReader input_;
    const std::size_t read_most_;
    const std::size_t lend_most_;
};

// Read in pieces of `read_size` and lent in views of `lend_size` (of `read_size` without one).
// With `runs`, runs of stored blocks are handed on together, as a restore takes them.
Outcome parallel(std::span<const std::uint8_t> stream, std::uint64_t cap, std::size_t read_size,
                 kestrune::WorkPool& pool, bool runs, std::size_t lend_size = 0) {
    Outcome outcome;
    SlicedReader input(stream, read_size, lend_size != 0 ? lend_size : read_size);
    const kestrune::Inflater::Sink sink = [&outcome](std::span<const std::uint8_t> piece) {
        outcome.output.insert(outcome.output.end(), piece.begin(), piece.end());
        return std::expected<void, kestrune::IoError>{};
    };
    const kestrune::PiecesSink pieces = [&outcome](kestrune::Pieces run) {
        for (const std::span<const std::uint8_t> piece : run) {
            outcome.output.insert(outcome.output.end(), piece.begin(), piece.end());
        }
        return std::expected<void, kestrune::IoError>{};
    };
    auto produced = kestrune::inflate_in_parallel(input, cap, sink, pool,
                                                  runs ? pieces : kestrune::PiecesSink{});
    if (!produced) {
        outcome.error = produced.error().kind;
        outcome.output.clear();
    } else if (*produced != outcome.output.size()) {
        std::abort();
    }
    return outcome;
}

#ifndef KESTRUNE_LONG_STREAMS
#define KESTRUNE_LONG_STREAMS 0
#endif
constexpr bool kLongStreams = KESTRUNE_LONG_STREAMS != 0;
// Grown streams stop growing here. Long ones: past the MiB and a bit after which one decoder
// takes over a stream without markers.
constexpr std::size_t kMostGrown = kLongStreams ? std::size_t{3} << 19 : std::size_t{8} << 10;
// While fuzzing, no stream may stand for more output than this. The work an input costs goes
// with its output more than with its length: each segment in flight is decoded ahead whatever
// the cap, and the rule checker walks the symbols of fixed blocks and incomplete codes, which
// runs slowly under the coverage callbacks. A few tiny descriptions standing for tens of MiB
// once took seconds each; now a long input takes tens of ms, a short one a few at most.
constexpr std::size_t kMostOutput = kLongStreams ? std::size_t{4} << 20 : std::size_t{256} << 10;
// Streams longer than this go through one of the paths only, picked by the first byte.
constexpr std::size_t kLongStream = 256 * 1024;

// The first `size` bytes of the sequence of `kind`, made once and made again longer when a
// longer one is asked for.
std::span<const std::uint8_t> content(unsigned kind, std::size_t size) {
    static std::vector<std::uint8_t> made[4];
    std::vector<std::uint8_t>& bytes = made[kind];
    if (bytes.size() < size) {
        bytes.resize(std::max(size, 2 * bytes.size()));
        std::uint32_t x = 0x9E3779B9u * (kind + 1);
        for (std::uint8_t& byte : bytes) {
            x = x * 1664525u + 1013904223u;
            byte = kind == 0   ? 0
                   : kind == 1 ? static_cast<std::uint8_t>(x >> 24)
                   : kind == 2 ? static_cast<std::uint8_t>(x >> 26)
                               : static_cast<std::uint8_t>("chiffre dossier clé "[(x >> 24) % 20]);
        }
    }
    return std::span(bytes).first(size);
}

// zlib's raw DEFLATE of `size` generated bytes as non-final blocks, ended by a marker.
std::vector<std::uint8_t> make_zlib_chunk(std::size_t size, unsigned kind, int level) {
    const std::span<const std::uint8_t> in = content(kind, size);
    z_stream strm{};
    if (deflateInit2(&strm, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::abort();
    }
    std::vector<std::uint8_t> out(deflateBound(&strm, size) + 64);
    strm.next_in = const_cast<Bytef*>(in.data());
    strm.avail_in = static_cast<uInt>(size);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    deflate(&strm, Z_SYNC_FLUSH);
    out.resize(out.size() - strm.avail_out);
    deflateEnd(&strm);
    return out;
}

// Appends make_zlib_chunk's bytes. Many are kept, the most recently used: mutations of one
// description ask for the same chunks again, and compressing megabytes takes zlib a tenth of a
// second or more.
void zlib_chunk(std::vector<std::uint8_t>& out, std::size_t size, unsigned kind, int level) {
    struct Made {
        std::size_t size;
        unsigned kind;
        int level;
        std::vector<std::uint8_t> bytes;
    };
    static std::vector<Made> made;  // the most recently used last
    static std::size_t kept = 0;    // their bytes
    constexpr std::size_t kMostKept = std::size_t{48} << 20;
    constexpr std::size_t kMostChunks = 256;
    auto it = std::find_if(made.begin(), made.end(), [&](const Made& m) {
        return m.size == size && m.kind == kind && m.level == level;
    });
    if (it == made.end()) {
        made.push_back({size, kind, level, make_zlib_chunk(size, kind, level)});
        kept += made.back().bytes.size();
        while (kept > kMostKept || made.size() > kMostChunks) {
            kept -= made.front().bytes.size();
            made.erase(made.begin());
        }
    } else {
        std::rotate(it, it + 1, made.end());
    }
    const std::vector<std::uint8_t>& bytes = made.back().bytes;
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends `length` bytes of `pattern` over and over, copying what is appended already in
// doubling runs: a loop per byte or per block took long under the sanitizers.
void append_repeated(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> pattern,
                     std::size_t length) {
    const auto at = static_cast<std::ptrdiff_t>(out.size());
    out.resize(out.size() + length);
    std::size_t done = std::min(length, pattern.size());
    std::copy_n(pattern.begin(), done, out.begin() + at);
    while (done < length) {
        const std::size_t n = std::min(done, length - done);
        std::copy_n(out.begin() + at, n, out.begin() + at + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
}

// A description: pairs of bytes (what, how much), each growing the stream by byte-aligned
// blocks; a final empty block ends it unless bit 3 of the first byte is set. Growing stops at
// kMostGrown bytes of stream or kMostOutput bytes of what the blocks hold (bits flipped and raw
// bytes aside). The stream is made in `out`, whose room serves the next input.
void grow(std::uint8_t first, std::span<const std::uint8_t> description,
          std::vector<std::uint8_t>& out) {
    static constexpr std::uint8_t kFourEmptyFixed[] = {0x02, 0x08, 0x20, 0x80, 0x00};
    out.clear();
    std::size_t unit = 0;     // where the last unit starts
    std::size_t made = 0;     // the output of the blocks so far
    std::size_t made_at = 0;  // `made` where the last unit starts
    for (std::size_t i = 0;
         i + 1 < description.size() && out.size() < kMostGrown && made < kMostOutput; i += 2) {
        const unsigned op = description[i];
        const unsigned arg = description[i + 1];
        const std::size_t start = out.size();
        const std::size_t made_before = made;
        switch (op % 8) {
            case 0: {  // a stored block, false markers in it, up to kMostGrown
                const std::size_t n = std::min<std::size_t>(arg * 257u, kMostGrown - start);
                made += n;
                out.insert(out.end(),
                           {0x00, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                            static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
                const std::uint8_t pattern[] = {0x00, static_cast<std::uint8_t>(op >> 3), 0xFF,
                                                0xFF};
                append_repeated(out, pattern, n);
                break;
            }
            case 1:  // empty fixed blocks, up to kMostGrown or a few bytes past
                append_repeated(
                    out, kFourEmptyFixed,
                    std::min<std::size_t>((arg + 1) * 16u, (kMostGrown - start + 4) / 5) * 5);
                break;
            case 2:  // a marker
                out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
                break;
            case 3: {  // zlib's blocks, up to twice kMostGrown of content, no marker
                static constexpr int kLevels[] = {0, 1, 6, 9};
                const std::size_t size =
                    std::min({(arg >> 2) * std::size_t{65536} + (op >> 3) * 97u + 1, 2 * kMostGrown,
                              kMostOutput - made});
                zlib_chunk(out, size, arg & 3, kLevels[(op >> 3) & 3]);
                made += size;
                break;
            }
            case 4:  // a raw byte: a bad block header, a broken stored length
                out.push_back(static_cast<std::uint8_t>(arg));
                break;
            case 5: {  // the last unit again, several times
                const std::size_t length = out.size() - unit;
                const std::size_t unit_made = made - made_at;
                for (unsigned k = 0;
                     k <= arg && out.size() < kMostGrown && made + unit_made <= kMostOutput; ++k) {
                    const std::size_t at = out.size();
                    out.resize(at + length);
                    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(unit), length,
                                out.begin() + static_cast<std::ptrdiff_t>(at));
                    made += unit_made;
                }
                break;
            }
            case 6: {  // one-byte stored blocks holding 0, 1, … 255, 0, …
                static const std::vector<std::uint8_t> kBlocks = [] {
                    std::vector<std::uint8_t> blocks;
                    for (unsigned k = 0; k < 256; ++k) {
                        blocks.insert(blocks.end(),
                                      {0x00, 0x01, 0x00, 0xFE, 0xFF, static_cast<std::uint8_t>(k)});
                    }
                    return blocks;
                }();
                const std::size_t count =
                    std::min<std::size_t>((arg + 1) * 256u, (kMostGrown - start + 5) / 6);
                append_repeated(out, kBlocks, count * 6);
                made += count;
                break;
            }
            default:  // a bit flipped, back from the end
                if (!out.empty()) {
                    out[out.size() - 1 - (arg * (op >> 3) * 37u) % out.size()] ^=
                        static_cast<std::uint8_t>(1u << (op >> 5));
                }
                break;
        }
        if ((op % 8) != 5 && (op % 8) != 7) {
            unit = start;
            made_at = made_before;
        }
    }
    if ((first & 8) == 0) {
        out.insert(out.end(), {0x03, 0x00});
    }
}

// The output `stream` stands for as far as one zlib decoder takes it, counted to a little past
// `most`. Plain zlib, uninstrumented: a small part of an input's time.
std::size_t standing_for(std::span<const std::uint8_t> stream, std::size_t most) {
    static z_stream strm = [] {
        z_stream made{};
        if (inflateInit2(&made, -MAX_WBITS) != Z_OK) {
            std::abort();
        }
        return made;
    }();
    static std::uint8_t scratch[64 * 1024];
    inflateReset(&strm);
    strm.next_in = const_cast<Bytef*>(stream.data());
    strm.avail_in = static_cast<uInt>(stream.size());
    std::size_t out = 0;
    for (int ret = Z_OK; ret == Z_OK && out <= most;) {
        strm.next_out = scratch;
        strm.avail_out = sizeof scratch;
        ret = inflate(&strm, Z_NO_FLUSH);
        out += sizeof scratch - strm.avail_out;
    }
    return out;
}

// Set by libFuzzer's start, not by the replay of the seeds, which runs every seed whole.
bool fuzzing = false;

void differ(const char* what) {
    std::fprintf(stderr, "%s differs from one zlib decoder\n", what);
    std::abort();
}

}  // namespace

// Inputs stay short while fuzzing, so that many run each second; long streams come from
// inflate_long_fuzz's descriptions. (The replay of the seeds runs them whole.)
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing = true;
    static std::vector<char*> args;
    static char max_len[] = "-max_len=8192";
    args.assign(*argv, *argv + *argc);
    if (std::none_of(args.begin(), args.end(),
                     [](const char* a) { return std::string_view(a).starts_with("-max_len="); })) {
        args.insert(args.begin() + 1, max_len);
    }
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestrune::WorkPool pools[] = {kestrune::WorkPool(1), kestrune::WorkPool(2),
                                         kestrune::WorkPool(8)};
    if (size == 0) {
        return 0;
    }
    const bool grows = kLongStreams || (data[0] & 4) != 0;
    const std::uint64_t cap = (data[0] & 1) != 0
                                  ? (grows ? std::uint64_t{16} : std::uint64_t{4}) << 20
                                  : 1000 + data[0] * (grows ? 9973u : 97u);
    std::size_t read_size = (data[0] & 2) != 0 ? 1 << 20 : 1 + data[0] * 13u;
    std::size_t lend_size = 1 + data[0] % 9u;
    static std::vector<std::uint8_t> grown;
    if (grows) {
        grow(data[0], {data + 1, size - 1}, grown);
    }
    const std::span<const std::uint8_t> stream =
        grows ? std::span<const std::uint8_t>(grown) : std::span(data + 1, size - 1);
    // A long stream is read and lent in pieces of a 4096th of it at least: in pieces of a few
    // bytes, the calls through the reader took most of a long input's time, and short streams
    // meet pieces of every size anyway.
    if (stream.size() > kLongStream) {
        read_size = std::max(read_size, stream.size() >> 12);
        lend_size = std::max(lend_size, stream.size() >> 12);
    }

    // One zlib decoder, as decompress_bytes_capped runs it, begun again for each input. While
    // fuzzing, it stops past kMostOutput: such an input is kept out of the corpus, since its
    // mutations would cost as much. Where the cap stops it first, plain zlib tells how far the
    // stream goes on; elsewhere its output is how far the stream goes.
    reference.clear();
    bool too_long = false;
    Outcome zlib;
    // Never destroyed: its state would go back to a shelf gone before it at exit.
    static kestrune::Inflater* const inflater = [] {
        auto made = kestrune::Inflater::create();
        if (!made) {
            std::abort();
        }
        return new kestrune::Inflater(std::move(*made));
    }();
    if (!inflater->restart({}, 0)) {
        std::abort();
    }
    auto decoded = inflater->feed(stream, cap, [&too_long](std::span<const std::uint8_t> piece) {
        reference.insert(reference.end(), piece.begin(), piece.end());
        if (fuzzing && reference.size() > kMostOutput) {
            too_long = true;
            return std::expected<void, kestrune::IoError>(
                std::unexpected(kestrune::IoError::from_errno(EFBIG)));
        }
        return std::expected<void, kestrune::IoError>{};
    });
    if (decoded) {
        decoded = inflater->finish();
    }
    if (too_long || (fuzzing && !decoded &&
                     decoded.error().kind == kestrune::DecompressError::Kind::CapExceeded &&
                     standing_for(stream, kMostOutput) > kMostOutput)) {
        return -1;
    }
    if (decoded) {
        zlib.output.whole();
    } else {
        zlib.error = decoded.error().kind;
        reference.clear();
    }
    // Long streams go through one path, picked by the first byte. Short ones go through every
    // path in the replay of the seeds; while fuzzing, through one, picked by a hash of the whole
    // input, so that a mutation anywhere may move a stream to another path: under the sanitizers
    // and the coverage callbacks a path costs ten times zlib's decoding or more, and all four on
    // each input kept the target at a few hundred inputs a second. The 2-thread path and the
    // lent one hand runs of stored blocks on together, as a restore does; the others one by one.
    const bool one_path = stream.size() > kLongStream || fuzzing;
    const std::size_t hash =
        std::hash<std::string_view>{}({reinterpret_cast<const char*>(data), size});
    const std::size_t pick = stream.size() > kLongStream ? data[0] >> 6 : hash % 4;
    for (std::size_t i = 0; i < std::size(pools); ++i) {
        if ((!one_path || i == pick) &&
            parallel(stream, cap, read_size, pools[i], i == 1) != zlib) {
            differ("the parallel inflater");
        }
    }
    if ((!one_path || pick == 3) &&
        parallel(stream, cap, read_size, pools[2], true, lend_size) != zlib) {
        differ("the parallel inflater with lent input");
    }
    // While fuzzing, every other short stream, by another bit of the hash: it runs the same
    // block decoder as the segments do, and took a tenth of the target's time.
    if (fuzzing && stream.size() <= kLongStream && ((hash >> 2) & 1) != 0) {
        return 0;
    }
    // Made once: filling 4 MiB for each input would take most of its time.
    static std::vector<std::uint8_t> whole_room(4u << 20);
    const std::span room =
        std::span(whole_room).first(std::min<std::uint64_t>(cap, whole_room.size()));
    if (const auto n = kestrune::inflate_whole_fast(stream, room)) {
        if (zlib.error || !std::equal(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n),
                                      reference.begin(), reference.end())) {
            differ("the whole-buffer decoder");
        }
    }
    return 0;
}
