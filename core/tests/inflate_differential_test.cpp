// Generated streams through every decoding path, each against one zlib decoder called here
// directly: the same bytes, or the same verdict, and about the same time. A seed fixes each run:
// KESTRUNE_INFLATE_SEED picks it (the default one otherwise) and KESTRUNE_INFLATE_CASES how many
// streams are made from it.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "byte_stream.h"
#include "compress.h"
#include "compress_support.h"
#include "decompress.h"
#include "test_support.h"
#include "work_pool.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t from_environment(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

struct Outcome {
    std::optional<DecompressError::Kind> error;
    Bytes output;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    if (o.error) {
        return os << "error " << static_cast<int>(*o.error);
    }
    return os << o.output.size() << " bytes";
}

// One zlib decoder: whichever comes first decides, the cap passed or a fault.
Outcome zlib_outcome(std::span<const std::uint8_t> stream, std::uint64_t cap) {
    Outcome outcome;
    z_stream strm{};
    // -MAX_WBITS makes zlib read raw DEFLATE, with no header or check value, which is what every
    // generator here writes. There is nothing to compare against without this decoder, so a failed
    // init aborts.
    if (inflateInit2(&strm, -MAX_WBITS) != Z_OK) {
        std::abort();
    }
    strm.next_in = const_cast<Bytef*>(stream.data());
    strm.avail_in = static_cast<uInt>(stream.size());
    // Output comes out in 64 KiB pieces and the cap is checked after each one. The cap test also
    // comes before the end test, so output past the cap is CapExceeded even when the stream ended
    // in the same call. For example, with cap 10 an 11-byte stream that ends in one call gives
    // CapExceeded.
    std::array<std::uint8_t, 1 << 16> piece;
    int ret = Z_OK;
    for (;;) {
        strm.next_out = piece.data();
        strm.avail_out = piece.size();
        ret = inflate(&strm, Z_NO_FLUSH);
        const std::size_t n = piece.size() - strm.avail_out;
        outcome.output.insert(outcome.output.end(), piece.begin(), piece.begin() + n);
        if (outcome.output.size() > cap) {
            outcome.error = DecompressError::Kind::CapExceeded;
            break;
        }
        if (ret == Z_STREAM_END) {
            break;
        }
        // Malformed covers a real zlib error. It also covers a stall: output room is left but
        // input has run out, which means the stream stops before its final block. Z_BUF_ERROR with
        // the output buffer full only means the loop should go round again.
        if ((ret != Z_OK && ret != Z_BUF_ERROR) || (strm.avail_out != 0 && strm.avail_in == 0)) {
            outcome.error = DecompressError::Kind::Malformed;
            break;
        }
    }
    inflateEnd(&strm);
    // Failures drop their partial output, so two outcomes are compared by verdict alone. from(),
    // sliced() and whole() do the same.
    if (outcome.error) {
        outcome.output.clear();
    }
    return outcome;
}

// ---- streams ----

Bytes six_bit_random(std::size_t size, std::mt19937_64& rng) {
    // Only the low six bits of each byte are kept, so there are 64 symbols. Huffman codes shrink
    // the data a little, but long matches stay rare.
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng() & 63);
    }
    return out;
}

Bytes content(std::size_t size, std::mt19937_64& rng) {
    // The seed is drawn in every case, even where it goes unused, so the draws after it don't
    // depend on the case. The default arm takes two of the five values, which makes text twice as
    // likely as each other kind.
    const auto seed = static_cast<std::uint32_t>(rng());
    switch (rng() % 5) {
        case 0:
            return make_content(Content::Zeros, size);
        case 1:
            return make_content(Content::Random, size, seed);
        case 2:
            return six_bit_random(size, rng);
        default:
            return make_content(Content::Text, size, seed);
    }
}

// A size from a few bytes to several MiB, most of them small.
std::size_t some_size(std::mt19937_64& rng, std::size_t most) {
    // The exponent is uniform, so sizes are log-uniform: each doubling range is equally likely.
    // The smallest size is 1, because exp2(0) is 1. For most = 6 MiB, the median is about 2.5 KiB.
    const double exponent = std::uniform_real_distribution<double>(0, std::log2(double(most)))(rng);
    return static_cast<std::size_t>(std::exp2(exponent));
}

// Piece is one span of input with its own level and strategy, ended with `flush` unless it is the
// last piece.
struct Piece {
    std::size_t size;
    int level;
    int strategy;
    int flush;  // after the piece
};

// zlib's raw DEFLATE of `data` in pieces, each at its own level and strategy.
Bytes zlib_pieces(std::span<const std::uint8_t> data, const std::vector<Piece>& pieces) {
    z_stream strm{};
    // The initial level 6 and strategy are replaced by deflateParams before any input is given.
    deflateInit2(&strm, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized once for the whole run: the bound for all the data, plus 64 bytes per
    // piece for flush markers and block ends, plus slack. Each piece gets exactly one deflate
    // call, with no loop on avail_out.
    Bytes out(deflateBound(&strm, data.size()) + 64 * pieces.size() + 4096);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        deflateParams(&strm, piece.level, piece.strategy);
        strm.next_in = const_cast<Bytef*>(data.data() + at);
        strm.avail_in = static_cast<uInt>(std::min(piece.size, data.size() - at));
        at += strm.avail_in;
        // Finishing comes at the last piece or the end of the data, whichever is first, and pieces
        // after that are never fed. With 10 bytes in pieces of 4, the calls get 4, 4 and then 2
        // bytes with Z_FINISH.
        const bool last = i + 1 == pieces.size() || at == data.size();
        deflate(&strm, last ? Z_FINISH : piece.flush);
        if (last) {
            break;
        }
    }
    // Only what deflate wrote is kept.
    out.resize(out.size() - strm.avail_out);
    deflateEnd(&strm);
    return out;
}

// zlib at one level, flushed every `every` bytes (never with 0).
Bytes zlib_stream(std::span<const std::uint8_t> data, int level, int strategy, std::size_t every,
                  int flush) {
    std::vector<Piece> pieces;
    // every == 0 means one piece that covers everything. The max with 1 keeps the step nonzero for
    // empty data, and pieces.empty() still makes one piece so zlib writes its final empty block.
    // With 10 bytes and every = 4, pieces start at 0, 4 and 8.
    const std::size_t step = every == 0 ? std::max<std::size_t>(data.size(), 1) : every;
    for (std::size_t at = 0; at < data.size() || pieces.empty(); at += step) {
        pieces.push_back({step, level, strategy, flush});
    }
    return zlib_pieces(data, pieces);
}

// Byte-aligned tiny blocks: stored blocks of a few bytes (false markers among them), runs of
// empty fixed blocks (four take five bytes), markers.
Bytes tiny_blocks(std::size_t size, std::mt19937_64& rng) {
    static constexpr std::array<std::uint8_t, 5> kFourEmptyFixed = {0x02, 0x08, 0x20, 0x80, 0x00};
    Bytes out;
    while (out.size() < size) {
        switch (rng() % 4) {
            case 0:
            case 1: {
                // Most stored lengths are 0 to 5; one in four are up to 2999. After the header
                // byte come LEN and then its complement NLEN, each with the low byte first, as
                // DEFLATE's stored blocks require.
                const std::size_t n = rng() % 4 == 0 ? rng() % 3000 : rng() % 6;
                out.insert(out.end(),
                           {0x00, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                            static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
                for (std::size_t i = 0; i < n; ++i) {
                    // About a third of the bytes are 0xFF and the rest alternate between zero and
                    // random. This is where the false markers come from.
                    out.push_back(
                        rng() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(i % 2 == 0 ? 0 : rng()));
                }
                break;
            }
            case 2:
                // This writes up to 1999 groups, five bytes each.
                for (std::size_t i = rng() % 2000; i > 0; --i) {
                    out.insert(out.end(), kFourEmptyFixed.begin(), kFourEmptyFixed.end());
                }
                break;
            default:
                // The marker's empty stored block.
                out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
                break;
        }
    }
    // The loop checks the size only between items, so it can overshoot by one item, up to 9995
    // bytes of empty blocks. The final block then ends the stream.
    out.insert(out.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
    return out;
}

// Generated is the stream plus a description for traces, so that a failure names how the stream
// was made.
struct Generated {
    std::string what;
    Bytes stream;
};

Generated generate(std::size_t index, std::mt19937_64& rng) {
    constexpr std::size_t kMost = std::size_t{6} << 20;
    const std::size_t size = some_size(rng, kMost);
    Generated g;
    static const int kLevels[] = {0, 1, 6, 9};
    static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                      Z_FIXED};
    // Arms are chosen by index % 7, so cases 5 and 6 both reach the default arm and tiny blocks
    // come up twice as often as any other arm.
    switch (index % 7) {
        case 0: {
            // What another writer makes of a large file: one stream, no marker for megabytes.
            const std::size_t n = std::max<std::size_t>(size, std::size_t{3} << 20);
            g.what = "zlib level 6, no flush, " + std::to_string(n) + " bytes";
            g.stream = zlib_stream(six_bit_random(n, rng), 6, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH);
            break;
        }
        case 1: {
            const int level = kLevels[rng() % 4];
            const int strategy = kStrategies[rng() % 5];
            g.what = "zlib level " + std::to_string(level) + ", strategy " +
                     std::to_string(strategy) + ", no flush, " + std::to_string(size) + " bytes";
            g.stream = zlib_stream(content(size, rng), level, strategy, 0, Z_NO_FLUSH);
            break;
        }
        case 2: {
            const int level = kLevels[rng() % 4];
            // A flush comes every 2 bytes at least and every 1 MiB or so at most.
            const std::size_t every = 1 + some_size(rng, 1u << 20);
            const int flush = rng() % 2 == 0 ? Z_SYNC_FLUSH : Z_FULL_FLUSH;
            g.what = "zlib level " + std::to_string(level) + ", " +
                     (flush == Z_SYNC_FLUSH ? "sync" : "full") + " flush every " +
                     std::to_string(every) + ", " + std::to_string(size) + " bytes";
            g.stream = zlib_stream(content(size, rng), level, Z_DEFAULT_STRATEGY, every, flush);
            break;
        }
        case 3: {
            // Stored, fixed and dynamic blocks after one another, markers between some.
            std::vector<Piece> pieces;
            // Pieces of 2 bytes to about 512 KiB are added until they cover `size`. The last one
            // may reach past the end; zlib_pieces clips it.
            for (std::size_t at = 0; at < size;) {
                const std::size_t n = 1 + some_size(rng, 512 * 1024);
                static const int kFlushes[] = {Z_NO_FLUSH, Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH,
                                               Z_BLOCK};
                pieces.push_back(
                    {n, kLevels[rng() % 4], kStrategies[rng() % 5], kFlushes[rng() % 5]});
                at += n;
            }
            g.what = "mixed blocks in " + std::to_string(pieces.size()) + " pieces, " +
                     std::to_string(size) + " bytes";
            g.stream = zlib_pieces(content(size, rng), pieces);
            break;
        }
        case 4: {
            g.what = "our writer, " + std::to_string(size) + " bytes";
            g.stream = plain(compress_bytes(content(size, rng)).value());
            break;
        }
        default: {
            // The tiny-block arm is held to 2 MiB of input, however large the drawn size.
            const std::size_t n = std::min(size, std::size_t{2} << 20);
            g.what = "tiny blocks, " + std::to_string(n) + " bytes in";
            g.stream = tiny_blocks(n, rng);
            break;
        }
    }
    // Damage late in the stream, often where a long stream is decoded by one zlib decoder.
    if (rng() % 3 == 0 && !g.stream.empty()) {
        // The damage goes in the last tenth of the stream. A 1000-byte stream gives a position
        // from 900 to 999. For a stream under 20 bytes, size / 10 is 0, the max makes it 1, and
        // the last byte is always the one hit.
        const std::size_t late =
            g.stream.size() - 1 - rng() % std::max<std::size_t>(1, g.stream.size() / 10);
        switch (rng() % 4) {
            case 0:
                g.stream[late] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                g.what += ", a bit flipped at " + std::to_string(late);
                break;
            case 1:
                g.stream.resize(late);
                g.what += ", cut at " + std::to_string(late);
                break;
            case 2:
                // A block of the reserved type, from a byte boundary.
                g.stream[late] = 0x06;
                g.what += ", a bad block at " + std::to_string(late);
                break;
            default:
                // zlib_outcome stops at Z_STREAM_END and ignores the rest of the input. So after a
                // complete stream these trailing bytes leave the verdict a success, and every path
                // must ignore them too.
                g.stream.insert(g.stream.end(), {0x00, 0x00, 0xFF, 0xFF, 0x07, 0x07});
                g.what += ", bytes after the end";
                break;
        }
    }
    return g;
}

// ---- the decoding paths ----

Outcome from(std::expected<std::uint64_t, DecompressError> produced, Bytes output) {
    // A path's result becomes an Outcome here. On success, the count the path reports must equal
    // the bytes it delivered, so a miscount fails even when the bytes match.
    if (!produced) {
        return {produced.error().kind, {}};
    }
    EXPECT_EQ(*produced, output.size());
    return {std::nullopt, std::move(output)};
}

Inflater::Sink collect(Bytes& out) {
    // The sink holds `out` by reference, so `out` must outlive every call made through it.
    return [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return std::expected<void, IoError>{};
    };
}

Outcome parallel(std::span<const std::uint8_t> stream, std::uint64_t cap, WorkPool& pool,
                 std::size_t read_size, std::size_t lend_size) {
    Bytes out;
    // A lend_size of 0 passes read_size for both sizes, as serial() does.
    SlicedReader input(stream, read_size, lend_size != 0 ? lend_size : read_size);
    auto produced = inflate_in_parallel(input, cap, collect(out), pool);
    return from(produced, std::move(out));
}

Outcome serial(std::span<const std::uint8_t> stream, std::uint64_t cap, std::size_t read_size) {
    Bytes out;
    SlicedReader input(stream, read_size, read_size);
    auto produced = inflate_serially(input, cap, collect(out));
    return from(produced, std::move(out));
}

Outcome sliced(std::span<const std::uint8_t> stream, std::uint64_t cap, std::size_t slice) {
    Bytes out;
    auto inflater = Inflater::create().value();
    // The stream is fed in slice-sized spans, with the last one shorter, and the first error's
    // kind is the verdict. finish() is reached only once every slice has been accepted, and its
    // error is a verdict too.
    for (std::size_t at = 0; at < stream.size(); at += slice) {
        auto fed = inflater.feed(stream.subspan(at, std::min(slice, stream.size() - at)), cap,
                                 collect(out));
        if (!fed) {
            return {fed.error().kind, {}};
        }
    }
    if (auto done = inflater.finish(); !done) {
        return {done.error().kind, {}};
    }
    return {std::nullopt, std::move(out)};
}

Outcome whole(std::span<const std::uint8_t> stream, std::uint64_t cap) {
    auto out = decompress_bytes_capped(stream, cap);
    if (!out) {
        return {out.error().kind, {}};
    }
    return {std::nullopt, plain(*out)};
}

Bytes one_entry_archive(std::span<const std::uint8_t> stream) {
    // The fixed header bytes are followed by the entry's stream length as eight big-endian bytes
    // (shift 56 down to 0), then the stream itself.
    Bytes archive{0, 0, 0, 1, 0, 1, 'f', 0, 0, 0, 0x81, 0xa4};
    for (int shift = 56; shift >= 0; shift -= 8) {
        archive.push_back(static_cast<std::uint8_t>(stream.size() >> shift));
    }
    archive.insert(archive.end(), stream.begin(), stream.end());
    return archive;
}

TEST(InflateDifferential, GeneratedStreamsGiveOneZlibDecodersBytesOrVerdictOnEveryPath) {
    const std::uint64_t seed = from_environment("KESTRUNE_INFLATE_SEED", 20261216);
    // Fewer cases run when kSanitized is set.
    const std::uint64_t count = from_environment("KESTRUNE_INFLATE_CASES", kSanitized ? 14 : 42);
    WorkPool pools[] = {WorkPool(1), WorkPool(2), WorkPool(8)};
    const std::size_t lend_sizes[] = {3, 4099, 1 << 20};
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each case is seeded from the seed and its index alone. A case therefore stays the same
        // whatever KESTRUNE_INFLATE_CASES is, and one seed and case number reproduce it.
        std::mt19937_64 rng(seed * 1'000'003 + i);
        const Generated g = generate(i, rng);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", case " << i << ": " << g.what);
        const std::span<const std::uint8_t> stream(g.stream);
        // With a 1 GiB cap this gives the full output size. Any stream zlib rejects gives 0,
        // because failed outcomes are cleared, and the caps then become {1 GiB, 0, 1, 0, 0}.
        const std::size_t size = zlib_outcome(stream, 1u << 30).output.size();
        // For a valid 100-byte output the caps are {1 GiB, 100, 101, 50, 99}. Caps of 100 and 101
        // must succeed, while 50 and 99 must give CapExceeded, since only output greater than the
        // cap fails. The guard keeps size - 1 from wrapping at zero.
        const std::uint64_t caps[] = {std::uint64_t{1} << 30, size, size + 1, size / 2,
                                      size == 0 ? 0 : size - 1};
        const std::uint64_t cap = caps[rng() % 5];
        SCOPED_TRACE(testing::Message() << "cap " << cap);
        const auto start = Clock::now();
        const Outcome zlib = zlib_outcome(stream, cap);
        const auto one_decoder = Clock::now() - start;
        // Loose: the machine may be loaded, and the paths here do more than decode. A path
        // that takes longer is timed twice more, so that one pause of the machine is not taken
        // for a slow path.
        const auto bound = std::chrono::milliseconds(200) + 20 * one_decoder;
        // The result is true as soon as one of up to three runs finishes within `most`. Each
        // attempt reruns the whole decode, so `run` must be repeatable.
        const auto in_time = [&](const std::function<void()>& run, Clock::duration most) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                const auto began = Clock::now();
                run();
                if (Clock::now() - began < most) {
                    return true;
                }
            }
            return false;
        };
        const auto check = [&](const char* path, const std::function<Outcome()>& decode) {
            SCOPED_TRACE(path);
            Outcome got;
            // `got` keeps the last run's result, and that is the one compared.
            EXPECT_TRUE(in_time([&] { got = decode(); }, bound));
            EXPECT_EQ(got, zlib);
        };
        check("decompress_bytes_capped", [&] { return whole(stream, cap); });
        // One slice size is drawn per case and shared: sliced() uses it as its span size and
        // serial() as its read size.
        const std::size_t slice = 1 + some_size(rng, 1u << 20);
        check("Inflater in slices", [&] { return sliced(stream, cap, slice); });
        check("inflate_serially", [&] { return serial(stream, cap, slice); });
        for (WorkPool& pool : pools) {
            SCOPED_TRACE(testing::Message() << pool.size() << " threads");
            // Draws happen in a fixed order for each pool, so adding or reordering a draw changes
            // every later case for a given seed.
            const std::size_t read_size = 1 + some_size(rng, 2u << 20);
            const std::size_t lend_size = lend_sizes[rng() % 3];
            check("inflate_in_parallel", [&] { return parallel(stream, cap, pool, read_size, 0); });
            check("inflate_in_parallel, lent",
                  [&] { return parallel(stream, cap, pool, read_size, lend_size); });
        }
        {
            // Room is limited both by the cap and by 4 MiB. A count is checked only when
            // inflate_whole_fast returns one; when it returns nothing, no comparison with zlib is
            // made.
            std::vector<std::uint8_t> room(std::min<std::uint64_t>(cap, 4u << 20));
            std::optional<std::size_t> n;
            EXPECT_TRUE(in_time([&] { n = inflate_whole_fast(stream, room); }, bound));
            if (n) {
                room.resize(*n);
                // The result is compared with no error, so a count returned for a stream that zlib
                // rejects fails here.
                EXPECT_EQ((Outcome{std::nullopt, room}), zlib) << "inflate_whole_fast";
            }
        }
        // The extractor, under its own limits: the entry's verdict without a cap.
        if (cap == caps[0] && zlib.error != DecompressError::Kind::CapExceeded) {
            const auto archive = one_entry_archive(stream);
            // This draw happens only when extraction runs, so it moves the rng only for these
            // cases.
            const unsigned threads = std::array{1u, 2u, 8u}[rng() % 3];
            SCOPED_TRACE(testing::Message() << "extraction, " << threads << " threads");
            std::optional<ScratchDir> scratch;
            std::expected<void, ArchiveError> extracted;
            EXPECT_TRUE(in_time(
                [&] {
                    // Every timed attempt extracts into a newly made scratch directory.
                    scratch.reset();
                    scratch.emplace();
                    SpanReader reader(archive);
                    extracted = extract_archive_with_limits(reader, scratch->path() / "d",
                                                            kDefaultExtractLimits, threads);
                },
                bound + std::chrono::milliseconds(300)));
            // Any zlib error, whatever its kind, must come out as InvalidArchive.
            if (zlib.error) {
                EXPECT_TRUE(!extracted &&
                            extracted.error().kind == ArchiveError::Kind::InvalidArchive);
            } else {
                // A failure here ends the whole test, skipping the remaining cases, since there is
                // no file to read.
                ASSERT_TRUE(extracted.has_value());
                EXPECT_EQ(read_bytes(scratch->path() / "d" / "f"), zlib.output);
            }
        }
    }
}

}  // namespace
}  // namespace kestrune
