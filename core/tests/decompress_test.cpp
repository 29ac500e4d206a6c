/*
 * Tests the DEFLATE decoders of decompress.h against zlib and against one another: the capped
 * whole-buffer decoder, the streaming Inflater fed in slices, inflate_whole_fast over a whole
 * buffer, and inflate_in_parallel reading from a reader with a WorkPool. Streams come from the
 * project's own writer (compress_bytes, compress_block), from zlib at several flush modes, levels
 * and strategies, and from a bit writer that builds malformed blocks by hand. Every run is reduced
 * to an Outcome, either an error kind or the full output, and every path must give the same
 * Outcome, including which of cap-exceeded and malformed comes first. Timing tests bound the
 * parallel and fast paths by a multiple of one decoder's time. A page-fault test checks that
 * decoder buffers are reused across streams and given back by release_decoder_pages.
 */
#include "decompress.h"

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "compress.h"
#include "compress_support.h"

namespace kestrune {
namespace {

// An empty compressed stream decodes to zero bytes, so cap 0 passes. One byte of output already
// passes cap 0 and must be refused as CapExceeded.
TEST(Decompress, CapZeroAcceptsOnlyAnEmptyStream) {
    auto empty = compress_bytes({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(decompress_bytes_capped(*empty, 0).value().empty());
    const std::uint8_t one = 'x';
    auto single = compress_bytes({&one, 1});
    auto refused = decompress_bytes_capped(*single, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, DecompressError::Kind::CapExceeded);
}

TEST(Decompress, MalformedStreamsAreNotTakenForTheCap) {
    // The cap of 1 GiB is far above anything 4096 random bytes could produce, so each of the 20
    // seeds must fail as Malformed, not CapExceeded.
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        const auto garbage = make_content(Content::Random, 4096, seed);
        auto result = decompress_bytes_capped(garbage, 1u << 30);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, DecompressError::Kind::Malformed);
    }
    // A valid stream cut short never reaches its end.
    const auto data = make_content(Content::Text, 50000);
    auto stream = compress_bytes(data).value();
    // Halving the stream removes the final block, so the decoder runs out of input before the end.
    stream.resize(stream.size() / 2);
    auto cut = decompress_bytes_capped(stream, 1u << 30);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, DecompressError::Kind::Malformed);
}

TEST(Decompress, InflaterTakesInputInAnySlicesAndIgnoresWhatFollowsTheEnd) {
    const auto data = make_content(Content::Text, 300000);
    auto stream = compress_bytes(data).value();
    // Three bytes after the final block must be ignored by the Inflater and must not change the
    // output.
    stream.insert(stream.end(), {1, 2, 3});
    // A slice of 1 cuts every header and code at each byte; 7 is odd; 65536 takes large steps.
    for (std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        SCOPED_TRACE(slice);
        auto inflater = Inflater::create().value();
        std::vector<std::uint8_t> out;
        std::size_t largest_piece = 0;
        for (std::size_t at = 0; at < stream.size(); at += slice) {
            // The cap is exactly data.size(). Output equal to the cap is allowed, so this run must
            // succeed.
            auto fed =
                inflater.feed(std::span(stream).subspan(at, std::min(slice, stream.size() - at)),
                              data.size(), [&](std::span<const std::uint8_t> piece) {
                                  // The largest piece handed to the sink must not exceed
                                  // kInflatePieceSize, however the input was sliced.
                                  largest_piece = std::max(largest_piece, piece.size());
                                  out.insert(out.end(), piece.begin(), piece.end());
                                  return std::expected<void, IoError>{};
                              });
            ASSERT_TRUE(fed.has_value());
        }
        // Each feed can succeed on a stream that has not yet ended; finish is what confirms the
        // final block was reached.
        EXPECT_TRUE(inflater.finish().has_value());
        EXPECT_EQ(out, data);
        EXPECT_LE(largest_piece, kInflatePieceSize);
    }
}

TEST(Decompress, SinkFailureIsNotTakenForTheCap) {
    const auto data = make_content(Content::Text, 1000);
    const auto stream = compress_bytes(data).value();
    auto inflater = Inflater::create().value();
    // The sink refuses every piece with OutOfMemory. The error must be reported as Io and keep the
    // sink's IoError kind, not be mistaken for a cap or malformed failure.
    auto fed = inflater.feed(stream, 1u << 30, [](std::span<const std::uint8_t>) {
        return std::expected<void, IoError>(
            std::unexpected(IoError::custom(IoErrorKind::OutOfMemory, "plein")));
    });
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error().kind, DecompressError::Kind::Io);
    EXPECT_EQ(fed.error().io.kind, IoErrorKind::OutOfMemory);
}

// Raw DEFLATE from zlib, flushed every `flush_every` bytes: each flush ends on the same empty
// stored block as our writer's blocks, but back-references cross it.
std::vector<std::uint8_t> zlib_deflate(std::span<const std::uint8_t> data,
                                       std::size_t flush_every) {
    z_stream strm{};
    // Level 6 with negative window bits gives raw DEFLATE with no zlib header or checksum, as the
    // decoders here expect; memLevel 8.
    deflateInit2(&strm, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound covers a single finish. The added room is for the empty stored blocks that each
    // sync flush adds.
    std::vector<std::uint8_t> out(deflateBound(&strm, data.size()) + data.size() / 1000 + 64);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    // The `|| at == 0` makes an empty input run once and call Z_FINISH, which still gives a valid
    // empty stream.
    for (std::size_t at = 0; at < data.size() || at == 0; at += flush_every) {
        const std::size_t n = std::min(flush_every, data.size() - at);
        strm.next_in = const_cast<Bytef*>(data.data() + at);
        strm.avail_in = static_cast<uInt>(n);
        // Only the last piece finishes the stream. Each earlier piece ends in a sync flush, which
        // is byte-aligned and ends on an empty stored block.
        deflate(&strm, at + n >= data.size() ? Z_FINISH : Z_SYNC_FLUSH);
        if (at + n >= data.size())
            break;
    }
    // Drops the room zlib did not use.
    out.resize(out.size() - strm.avail_out);
    deflateEnd(&strm);
    return out;
}

// An error is present only on failure. Output is cleared on failure, so outcomes compare by error
// kind alone and partial output never counts.
struct Outcome {
    std::optional<DecompressError::Kind> error;
    std::vector<std::uint8_t> output;
    bool operator==(const Outcome&) const = default;
};

// Read in pieces of `read_size` and lent in views of `lend_size` (of `read_size` without one),
// with runs of stored blocks taken several at once, as the extractor takes them.
Outcome parallel_outcome(std::span<const std::uint8_t> stream, std::uint64_t cap, WorkPool& pool,
                         std::size_t read_size, std::size_t lend_size = 0) {
    Outcome outcome;
    // A lend_size of 0 means views as large as the reads.
    SlicedReader input(stream, read_size, lend_size != 0 ? lend_size : read_size);
    const auto take = [&](std::span<const std::uint8_t> piece) {
        outcome.output.insert(outcome.output.end(), piece.begin(), piece.end());
    };
    // Two sinks are given: one called with single pieces, and one called with several pieces at
    // once. Both append through `take`, so the output keeps the order of the calls.
    auto produced = inflate_in_parallel(
        input, cap,
        [&](std::span<const std::uint8_t> piece) {
            take(piece);
            return std::expected<void, IoError>{};
        },
        pool,
        [&](Pieces pieces) {
            // A call with several pieces must never come with an empty set.
            EXPECT_FALSE(pieces.empty());
            std::ranges::for_each(pieces, take);
            return std::expected<void, IoError>{};
        });
    if (!produced) {
        outcome.error = produced.error().kind;
        outcome.output.clear();
    } else {
        // On success, the count returned must equal the bytes that reached the sinks.
        EXPECT_EQ(*produced, outcome.output.size());
    }
    // Output may never pass the cap. On failure it was cleared above, so this check holds then
    // too.
    EXPECT_LE(outcome.output.size(), cap);
    return outcome;
}

TEST(ParallelInflate, SameOutputAndErrorsAsOneDecoderWhateverTheStream) {
    // The text is 3B+100 bytes, so the writer's last block is partial.
    constexpr std::size_t B = kCompressBlockSize;
    const auto text = make_content(Content::Text, 3 * B + 100);
    auto random = make_content(Content::Random, 3 * B, 4);
    // A marker inside stored content: a place to split that is no block boundary.
    std::ranges::copy(std::array<std::uint8_t, 4>{0x00, 0x00, 0xFF, 0xFF},
                      random.begin() + static_cast<std::ptrdiff_t>(B + B / 2));
    const auto ours = plain(compress_bytes(text).value());
    auto flipped = ours;
    // Flips bit 4 of the middle byte of a valid stream.
    flipped[flipped.size() / 2] ^= 0x10;
    auto cut = ours;
    // Drops the last three bytes of the stream.
    cut.resize(cut.size() - 3);
    auto trailing = ours;
    // A marker and two more bytes follow the final block. As trailing bytes they must be ignored,
    // even though they look like the start of a block.
    trailing.insert(trailing.end(), {0x00, 0x00, 0xFF, 0xFF, 7, 7});
    const auto stored = plain(compress_bytes(random).value());
    auto stored_cut = stored;
    stored_cut.resize(stored.size() / 2);
    auto stored_mislength = stored;
    // Byte 0 holds the block header bits, bytes 1-2 LEN and bytes 3-4 NLEN. Flipping one NLEN bit
    // breaks the rule that NLEN is the one's complement of LEN.
    stored_mislength[3] ^= 0x01;  // NLEN of the first block
    // A final stored block, bytes after it, and no final block at all.
    const std::vector<std::uint8_t> final_stored{0x01, 3, 0, 0xFC, 0xFF, 'a', 'b', 'c', 9, 9};
    // The same block without BFINAL, and nothing after it, so the stream never ends.
    const std::vector<std::uint8_t> unfinished{0x00, 3, 0, 0xFC, 0xFF, 'a', 'b', 'c'};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
    };
    const Case cases[] = {
        {"our writer", ours},
        {"our writer, marker inside stored content", stored},
        {"stored content cut short", stored_cut},
        {"a stored block whose lengths disagree", stored_mislength},
        {"a final stored block, bytes after it", final_stored},
        {"stored blocks without a final one", unfinished},
        {"one zlib stream", zlib_deflate(text, text.size())},
        {"zlib flushed every 64 KiB", zlib_deflate(text, 64 * 1024)},
        {"a bit flipped", flipped},
        {"cut short", cut},
        {"bytes after the end", trailing},
    };
    WorkPool one(1);
    WorkPool eight(8);
    for (const Case& c : cases) {
        // Caps tried: far above the output, exactly the text's size, one byte below it, and B+7,
        // which the first block already passes. The random content is 3B bytes, so it fits both
        // text-sized caps.
        for (std::uint64_t cap : {std::uint64_t{1} << 30, std::uint64_t{text.size()},
                                  std::uint64_t{text.size() - 1}, std::uint64_t{B + 7}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", cap " << cap);
            Outcome single;
            if (auto out = decompress_bytes_capped(c.stream, cap)) {
                single.output = plain(*out);
            } else {
                single.error = out.error().kind;
            }
            // Paths tried: one thread with 1 MiB reads; eight threads with 100000-byte reads; the
            // same lent in 1 MiB views; and 7-byte reads lent in 3-byte views, which cut every
            // marker and header.
            EXPECT_EQ(parallel_outcome(c.stream, cap, one, 1 << 20), single);
            EXPECT_EQ(parallel_outcome(c.stream, cap, eight, 100000), single);
            EXPECT_EQ(parallel_outcome(c.stream, cap, eight, 100000, 1 << 20), single);
            EXPECT_EQ(parallel_outcome(c.stream, cap, eight, 7, 3), single);
        }
    }
}

// Whichever comes first in the output decides: passing the cap, or a fault further on. One
// zlib call may decode past both before it returns, and input may come in any slices.
TEST(Decompress, PassingTheCapFailsBeforeAFaultThatFollowsIt) {
    constexpr std::size_t kStored = 3000;
    // A hand-built non-final stored block: LEN 3000 as 0xB8 0x0B, then NLEN as its complement,
    // 0x47 0xF4.
    std::vector<std::uint8_t> stream{0x00, kStored & 0xFF, kStored >> 8,
                                     static_cast<std::uint8_t>(~kStored & 0xFF),
                                     static_cast<std::uint8_t>(~kStored >> 8 & 0xFF)};
    stream.resize(stream.size() + kStored, 'a');
    // 0x07 is BFINAL 1 with BTYPE 11, the reserved block type, which any decoder must refuse.
    stream.push_back(0x07);  // a final block of the reserved type
    WorkPool one(1);
    WorkPool eight(8);
    // With cap 2999, the 3000 stored bytes pass the cap before the reserved block is read, so the
    // answer is CapExceeded. With cap 3000 the bytes fit, and the reserved block then makes it
    // Malformed.
    for (const auto& [cap, kind] :
         {std::pair{std::uint64_t{kStored - 1}, DecompressError::Kind::CapExceeded},
          std::pair{std::uint64_t{kStored}, DecompressError::Kind::Malformed}}) {
        SCOPED_TRACE(cap);
        auto whole = decompress_bytes_capped(stream, cap);
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().kind, kind);
        for (std::size_t slice : {std::size_t{1}, std::size_t{209}, stream.size()}) {
            auto inflater = Inflater::create().value();
            // A default-constructed expected<void, …> holds a value, so the loop starts. It stops
            // at the first failed feed.
            std::expected<void, DecompressError> fed;
            for (std::size_t at = 0; at < stream.size() && fed; at += slice) {
                fed = inflater.feed(
                    std::span(stream).subspan(at, std::min(slice, stream.size() - at)), cap,
                    [](std::span<const std::uint8_t>) { return std::expected<void, IoError>{}; });
            }
            ASSERT_FALSE(fed.has_value()) << slice;
            EXPECT_EQ(fed.error().kind, kind) << slice;
        }
        // The parallel path must give the same kind of error, with empty output.
        const Outcome expected{kind, {}};
        EXPECT_EQ(parallel_outcome(stream, cap, one, 1 << 20), expected);
        EXPECT_EQ(parallel_outcome(stream, cap, eight, 209), expected);
        EXPECT_EQ(parallel_outcome(stream, cap, eight, 209, 1000), expected);
    }
}

// Raw DEFLATE from zlib in pieces, each at its own level and strategy: blocks of every kind
// after one another, with back-references across their boundaries.
struct Piece {
    // The number of input bytes deflated at this piece's level and strategy. A size past the end
    // means the rest of the data.
    std::size_t size;
    int level;
    int strategy;
};
std::vector<std::uint8_t> zlib_pieces(std::span<const std::uint8_t> data,
                                      std::initializer_list<Piece> pieces) {
    z_stream strm{};
    deflateInit2(&strm, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&strm, data.size()) + 4096);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    std::size_t at = 0;
    for (const Piece& piece : pieces) {
        // Each piece switches level and strategy while the stream is open. Level 0 gives stored
        // blocks, and Z_FIXED gives fixed-code blocks.
        deflateParams(&strm, piece.level, piece.strategy);
        strm.next_in = const_cast<Bytef*>(data.data() + at);
        strm.avail_in = static_cast<uInt>(std::min(piece.size, data.size() - at));
        at += strm.avail_in;
        // No flush between pieces, so no markers, and back-references may cross piece boundaries.
        // Only the end of the data finishes the stream.
        deflate(&strm, at == data.size() ? Z_FINISH : Z_NO_FLUSH);
    }
    out.resize(out.size() - strm.avail_out);
    deflateEnd(&strm);
    return out;
}

// Stored blocks written from lent views are history too: the blocks after them may reach back
// into them, and the one decoder that takes over there needs their last 32 KiB.
TEST(ParallelInflate, BlocksAfterLentStoredOnesReachBackIntoThem) {
    const auto text = make_content(Content::Text, 1u << 20);
    // 200000 bytes go out as stored blocks; the level-6 rest can reach back into them.
    const auto stream =
        zlib_pieces(text, {{200000, 0, Z_DEFAULT_STRATEGY}, {text.size(), 6, Z_DEFAULT_STRATEGY}});
    const Outcome single{std::nullopt, plain(decompress_bytes_capped(stream, 1u << 30).value())};
    WorkPool pool(8);
    // Views of 7 bytes cut the stored blocks into many small views; views of 1 MiB lend whole
    // blocks.
    for (std::size_t lend_size : {std::size_t{7}, std::size_t{1} << 20}) {
        SCOPED_TRACE(lend_size);
        EXPECT_EQ(parallel_outcome(stream, 1u << 30, pool, 100000, lend_size), single);
    }
}

// The fast whole-buffer decoder takes every valid stream itself, block after block, and makes
// zlib's output, whatever the kinds of blocks and however far back their references reach.
TEST(InflateWholeFast, TakesValidStreamsOfEveryBlockKindAndMakesZlibsOutput) {
    const auto text = make_content(Content::Text, 3u << 20);
    const auto random = make_content(Content::Random, 200000, 3);
    auto text_and_random = text;
    // 200000 random bytes inserted at offset 100000 give content that a level-0 piece stores and a
    // level-6 piece handles.
    text_and_random.insert(text_and_random.begin() + 100000, random.begin(), random.end());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
    };
    const Case cases[] = {
        {"our writer", plain(compress_bytes(std::span(text).first(1u << 20)).value())},
        {"zlib, many dynamic blocks", zlib_deflate(text, text.size())},
        {"zlib flushed every 4 KiB", zlib_deflate(std::span(text).first(200000), 4096)},
        {"zlib, fixed blocks",
         zlib_pieces(text, {{300000, 6, Z_FIXED}, {text.size(), 6, Z_FIXED}})},
        {"zlib, stored then dynamic then fixed then stored",
         zlib_pieces(text_and_random, {{150000, 0, Z_DEFAULT_STRATEGY},
                                       {400000, 6, Z_DEFAULT_STRATEGY},
                                       {300000, 6, Z_FIXED},
                                       {text_and_random.size(), 0, Z_DEFAULT_STRATEGY}})},
        {"zlib, Huffman only and run lengths",
         zlib_pieces(text, {{500000, 6, Z_HUFFMAN_ONLY}, {text.size(), 6, Z_RLE}})},
    };
    // 4 MiB of room holds the largest output here: 3 MiB of text plus 200000 random bytes.
    std::vector<std::uint8_t> out(4u << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The capped decoder's output is the reference for inflate_whole_fast.
        const auto expected = decompress_bytes_capped(c.stream, out.size());
        ASSERT_TRUE(expected.has_value());
        const auto produced = inflate_whole_fast(c.stream, out);
        ASSERT_TRUE(produced.has_value());
        ASSERT_EQ(*produced, expected->size());
        EXPECT_TRUE(std::equal(expected->begin(), expected->end(), out.begin()));
        // Exactly the room it needs is enough.
        EXPECT_EQ(inflate_whole_fast(c.stream, std::span(out).first(*produced)), *produced);
    }
}

// Stored blocks between real markers at every alignment, with false markers and runs of 0xFF
// inside their content, read in slices (or lent in views) that cut markers and blocks anywhere:
// the cuts, the segments written from their own input, the blocks written from the lent views
// and the fallbacks after a false marker.
TEST(ParallelInflate, StoredBlocksAndMarkersAtAnyPlaceGiveOneDecodersOutput) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> stream;
    // Appends a non-final stored block: LEN as two little-endian bytes, NLEN as its complement,
    // then the content. Contents here stay far below 65536 bytes, so LEN fits in 16 bits.
    const auto stored = [&stream](std::span<const std::uint8_t> content) {
        const auto n = static_cast<std::uint16_t>(content.size());
        stream.insert(stream.end(),
                      {0x00, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
        stream.insert(stream.end(), content.begin(), content.end());
    };
    // Patterns placed inside stored content: runs of 0xFF, near-markers, a true marker byte
    // sequence, and a marker overlapping FF runs. None of them are block boundaries.
    const std::vector<std::vector<std::uint8_t>> tricky = {{0xFF, 0xFF, 0xFF, 0xFF},
                                                           {0x00, 0xFF, 0xFF, 0x00},
                                                           {0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF},
                                                           {0x00, 0x00, 0xFF, 0xFF},
                                                           {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF}};
    for (std::size_t block = 0; block < 40; ++block) {
        // Contents of 900 to 3899 bytes make each following marker fall at a different byte
        // offset.
        std::vector<std::uint8_t> content(900 + rng() % 3000);
        for (auto& b : content) {
            b = static_cast<std::uint8_t>(rng());
        }
        // Two blocks out of three get one pattern, copied at a random place that ends at least 8
        // bytes before the content's end.
        if (block % 3 != 0) {
            const auto& pattern = tricky[block % tricky.size()];
            std::ranges::copy(pattern, content.begin() + static_cast<std::ptrdiff_t>(
                                                             rng() % (content.size() - 8)));
        }
        stored(content);
        // An empty stored block ends in a real marker, at any place relative to an 8-byte word.
        stored({});
    }
    // Without the final empty block the stream would never end and every path would fail as
    // Malformed.
    stream.insert(stream.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
    const auto expected = plain(decompress_bytes_capped(stream, 1u << 30).value());
    WorkPool pool(8);
    // Reads, and views lent (0: none) that cut block headers too.
    for (const auto& [read_size, lend_size] : {std::pair<std::size_t, std::size_t>{1, 0},
                                               {3, 0},
                                               {7, 0},
                                               {4093, 0},
                                               {100000, 0},
                                               {100000, 1},
                                               {7, 4},
                                               {3, 5},
                                               {4093, 6},
                                               {100000, 4093},
                                               {100000, 1 << 20}}) {
        for (std::uint64_t cap : {std::uint64_t{1} << 30, std::uint64_t{expected.size() / 2}}) {
            SCOPED_TRACE(testing::Message() << "reads of " << read_size << ", views of "
                                            << lend_size << ", cap " << cap);
            Outcome single;
            // The reference is taken from the full output: all of it when the cap holds, otherwise
            // CapExceeded, which the half-size cap always gives.
            if (cap >= expected.size()) {
                single.output = expected;
            } else {
                single.error = DecompressError::Kind::CapExceeded;
            }
            EXPECT_EQ(parallel_outcome(stream, cap, pool, read_size, lend_size), single);
        }
    }
}

// A source that can only copy its bytes out, as one made while it is read.
class CopiedSource final : public CopyingReader {
  public:
    // Only read_source is given, so every byte that lend returns must come from CopyingReader's
    // own buffer, filled by copying.
    explicit CopiedSource(std::span<const std::uint8_t> data) : input_(data) {}
    std::expected<std::size_t, IoError> read_source(std::span<std::uint8_t> out) override {
        return input_.read(out);
    }

  private:
    SpanReader input_;
};

// The inflater borrows from a reader at block boundaries and reads between them: bytes lent and
// not taken must come first on the next read, and a read may start or end inside the buffer.
TEST(CopyingReader, ReadsAndLendsTakeFromOneStream) {
    const auto bytes = make_content(Content::Random, 300'000, 3);
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        CopiedSource source(bytes);
        std::vector<std::uint8_t> got;
        for (bool ended = false; !ended;) {
            // A coin picks each step. A lend takes 1 to all of the view's bytes and returns the
            // rest. A read fills 1 to 100000 bytes.
            if (rng() % 2 == 0) {
                const auto lent = source.lend().value();
                // An empty lend means the source has ended.
                ended = lent.empty();
                const std::size_t n = ended ? 0 : 1 + rng() % lent.size();
                got.insert(got.end(), lent.begin(), lent.begin() + static_cast<std::ptrdiff_t>(n));
                // Only n bytes are taken. The rest of the view must come first at the next lend or
                // read.
                source.advance(n);
            } else {
                std::vector<std::uint8_t> room(1 + rng() % 100'000);
                const std::size_t n = source.read(room).value();
                // A read shorter than its room is taken as the end, so read must fill the room
                // until the source runs out.
                ended = n < room.size();
                got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
        EXPECT_EQ(got, bytes);
    }
}

}  // namespace
}  // namespace kestrune

// ---- hostile streams: one verdict whatever the decoder, the threads or the size ----

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "archive.h"
#include "fast_kdf.h"
#include "format.h"
#include "pipeline.h"
#include "test_support.h"

namespace kestrune {
namespace {

// Writes DEFLATE bit fields, least significant bit first; Huffman codes go most significant
// bit first, as RFC 1951 packs them.
class BitWriter {
  public:
    // Header fields and extra bits go least significant bit first. For example, bits(2, 2) puts 0
    // then 1.
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            put((value >> i) & 1);
        }
    }
    // Huffman codes go most significant bit first. For example, code(0b10, 2) puts 1 then 0.
    void code(std::uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) {
            put((code >> i) & 1);
        }
    }
    // Pads the current byte with zero bits up to the next byte boundary.
    void align() {
        while (used_ != 0) {
            put(0);
        }
    }
    void byte(std::uint8_t b) {
        align();
        bytes_.push_back(b);
    }
    // An empty non-final stored block: the marker our writer ends its blocks with.
    void empty_stored() {
        // BFINAL 0 and BTYPE 00 in three bits. Then, aligned, LEN 0 and NLEN 0xFFFF.
        bits(0, 3);
        for (std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) {
            byte(b);
        }
    }
    // Aligns first so the last partial byte is kept. The writer is left empty.
    std::vector<std::uint8_t> take() {
        align();
        return std::move(bytes_);
    }

  private:
    void put(unsigned bit) {
        // A new zero byte is opened when the previous one is full.
        if (used_ == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() |= static_cast<std::uint8_t>(bit << used_);
        // used_ counts bits used in the last byte and wraps at 8, so the next put opens a new
        // byte.
        used_ = (used_ + 1) % 8;
    }
    std::vector<std::uint8_t> bytes_;
    unsigned used_ = 0;
};

// Canonical codes of RFC 1951 3.2.2 for the given lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint8_t>& lengths) {
    // Counts codes per length. count[0] is then cleared so that unused symbols take no place in
    // the code space.
    std::array<std::uint32_t, 16> count{};
    for (auto l : lengths) {
        ++count[l];
    }
    count[0] = 0;
    std::array<std::uint32_t, 16> next{};
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        // The first code of each length is the previous first code, plus the count of codes of the
        // previous length, shifted left by one. For four codes of length 2: next[2] = 0, giving
        // 00, 01, 10, 11.
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) {
            // Symbols of the same length take consecutive codes in symbol order; symbols of length
            // 0 keep code 0 and are never sent.
            codes[s] = next[lengths[s]]++;
        }
    }
    return codes;
}

struct Code {
    std::vector<std::uint8_t> lengths;
    // codes is declared after lengths, so it is built from them. Resizing lengths later, as the
    // HLIT 288 case does, leaves codes as they were.
    std::vector<std::uint32_t> codes = canonical_codes(lengths);
    void put(BitWriter& w, std::size_t symbol) const { w.code(codes[symbol], lengths[symbol]); }
};

// All symbols get length 0 except the ones listed.
std::vector<std::uint8_t> lengths_with(std::size_t size,
                                       std::initializer_list<std::pair<int, int>> set) {
    std::vector<std::uint8_t> out(size);
    for (auto [symbol, length] : set) {
        out[static_cast<std::size_t>(symbol)] = static_cast<std::uint8_t>(length);
    }
    return out;
}

// One code-length item: a symbol of the code-length code and its extra bits.
struct LengthItem {
    int symbol;
    std::uint32_t extra = 0;
    unsigned extra_bits = 0;
};

// The order in which RFC 1951 sends the code-length code's lengths.
constexpr std::array<int, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

// A dynamic block header: `litlen` and `dist` symbol counts as sent, the code-length code, then
// the items; HCLEN always sends all 19 lengths.
void dynamic_header(BitWriter& w, bool final, std::size_t litlen, std::size_t dist,
                    const std::vector<std::uint8_t>& precode,
                    const std::vector<LengthItem>& items) {
    // BFINAL, then BTYPE 2 (dynamic Huffman).
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    // HLIT and HDIST are sent as count-257 and count-1 in five bits, so up to 288 and 32 symbols
    // can be announced.
    w.bits(static_cast<std::uint32_t>(litlen - 257), 5);
    w.bits(static_cast<std::uint32_t>(dist - 1), 5);
    // HCLEN is sent as 15, meaning 19 lengths.
    w.bits(19 - 4, 4);
    for (int symbol : kCodeLengthOrder) {
        w.bits(precode[static_cast<std::size_t>(symbol)], 3);
    }
    const Code code{precode};
    for (const LengthItem& item : items) {
        code.put(w, static_cast<std::size_t>(item.symbol));
        // Repeat symbols carry their extra bits right after the symbol, least significant bit
        // first.
        w.bits(item.extra, item.extra_bits);
    }
}

// Every length sent as itself, with a complete code of 16 four-bit codes.
void plain_dynamic_header(BitWriter& w, bool final, const Code& litlen, const Code& dist) {
    std::vector<LengthItem> items;
    for (auto l : litlen.lengths) {
        items.push_back({l});
    }
    for (auto l : dist.lengths) {
        items.push_back({l});
    }
    // Sixteen four-bit codes fill the code space exactly (16 × 1/16 = 1). Repeat symbols 16 to 18
    // get length 0, so each length is sent as itself.
    std::vector<std::uint8_t> precode(19, 4);
    precode[16] = precode[17] = precode[18] = 0;
    dynamic_header(w, final, litlen.lengths.size(), dist.lengths.size(), precode, items);
}

// 'a', 'b', end of block and length 3 in two bits each; distances 1 and 2 in one bit each.
const Code kSmallLitlen{lengths_with(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}})};
// Two one-bit codes are a complete code: distance symbol 0 is distance 1 and symbol 1 is distance
// 2.
const Code kSmallDist{lengths_with(2, {{0, 1}, {1, 1}})};

// "abab" then "bab" copied from distance 2, then the end of the block.
void small_data(BitWriter& w, const Code& litlen, const Code& dist, std::size_t dist_symbol = 1) {
    for (int s : {'a', 'b', 'a', 'b'}) {
        litlen.put(w, static_cast<std::size_t>(s));
    }
    // Symbol 257 is length 3. The distance symbol follows; the default, 1, is distance 2.
    litlen.put(w, 257);
    dist.put(w, dist_symbol);
    litlen.put(w, 256);
}

// Fixed Huffman codes (RFC 1951 3.2.6).
void fixed_litlen(BitWriter& w, unsigned symbol) {
    // The fixed code: symbols 0-143 take 8 bits from 0x30, 144-255 take 9 bits from 0x190, 256-279
    // take 7 bits from 0, and 280-287 take 8 bits from 0xC0. Symbols 286 and 287 have codes here
    // even though no valid stream uses them.
    if (symbol < 144) {
        w.code(0x30 + symbol, 8);
    } else if (symbol < 256) {
        w.code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
        w.code(symbol - 256, 7);
    } else {
        w.code(0xC0 + symbol - 280, 8);
    }
}

// A fixed block making 33,025 bytes ('a' then 128 copies of 258 from distance 1), so that any
// distance up to 32768 is in reach, then `tail` and the end of the block.
template <class Tail>
void fixed_block(BitWriter& w, bool final, Tail tail) {
    w.bits(final ? 1 : 0, 1);
    // BTYPE 1 marks a block with fixed codes.
    w.bits(1, 2);
    fixed_litlen(w, 'a');
    for (int i = 0; i < 128; ++i) {
        // Symbol 285 is length 258 with no extra bits, and fixed distance code 0 is distance 1.
        // One 'a' then 128 × 258 bytes gives 33025 bytes.
        fixed_litlen(w, 285);
        w.code(0, 5);
    }
    tail();
    fixed_litlen(w, 256);
}

struct Hostile {
    const char* what;
    std::function<void(BitWriter&, bool final)> block;
    // Whether zlib accepts the block; the test checks this against zlib's own verdict.
    bool valid = false;
};

std::vector<Hostile> hostile_blocks() {
    std::vector<Hostile> out;
    out.push_back({"control: a small dynamic block",
                   [](BitWriter& w, bool final) {
                       plain_dynamic_header(w, final, kSmallLitlen, kSmallDist);
                       small_data(w, kSmallLitlen, kSmallDist);
                   },
                   true});
    // Symbol 284 has base 227 and five extra bits, so 31 gives 258, a length usually sent as 285.
    // zlib accepts it, so every path must too.
    out.push_back({"control: length 258 sent as 284 with 31",
                   [](BitWriter& w, bool final) {
                       fixed_block(w, final, [&] {
                           fixed_litlen(w, 284);
                           w.bits(31, 5);
                           w.code(0, 5);
                       });
                   },
                   true});
    // Symbols 286 and 287 have fixed codes but stand for no length.
    for (unsigned symbol : {286u, 287u}) {
        out.push_back({symbol == 286 ? "literal/length symbol 286 in a fixed block"
                                     : "literal/length symbol 287 in a fixed block",
                       [symbol](BitWriter& w, bool final) {
                           fixed_block(w, final, [&] {
                               fixed_litlen(w, symbol);
                               w.code(0, 5);
                           });
                       }});
    }
    // Distance codes 30 and 31 stand for no distance. The 14 extra bits are written only so that
    // the bits after the code exist.
    for (unsigned symbol : {30u, 31u}) {
        out.push_back({symbol == 30 ? "distance symbol 30 in a fixed block"
                                    : "distance symbol 31 in a fixed block",
                       [symbol](BitWriter& w, bool final) {
                           fixed_block(w, final, [&] {
                               fixed_litlen(w, 257);
                               w.code(symbol, 5);
                               w.bits(0, 14);
                           });
                       }});
    }
    // 288 announced literal/length lengths, beyond the 286 allowed. The codes and the data still
    // come from the 258-symbol code.
    out.push_back({"HLIT 288", [](BitWriter& w, bool final) {
                       Code litlen{kSmallLitlen.lengths};
                       litlen.lengths.resize(288);
                       plain_dynamic_header(w, final, litlen, kSmallDist);
                       small_data(w, kSmallLitlen, kSmallDist);
                   }});
    // 32 announced distance lengths, beyond the 30 allowed.
    out.push_back({"HDIST 32", [](BitWriter& w, bool final) {
                       Code dist{kSmallDist.lengths};
                       dist.lengths.resize(32);
                       plain_dynamic_header(w, final, kSmallLitlen, dist);
                       small_data(w, kSmallLitlen, kSmallDist);
                   }});
    // "ab", then a copy whose distance codeword is the bit given, under a code with one length.
    for (auto [what, length, bit] : {std::tuple{"an empty distance code, then used", 0, 0u},
                                     std::tuple{"a one-code distance code used by its free "
                                                "codeword",
                                                1, 1u}}) {
        out.push_back({what, [length, bit](BitWriter& w, bool final) {
                           const Code dist{{static_cast<std::uint8_t>(length)}};
                           plain_dynamic_header(w, final, kSmallLitlen, dist);
                           for (int s : {'a', 'b'}) {
                               kSmallLitlen.put(w, static_cast<std::size_t>(s));
                           }
                           kSmallLitlen.put(w, 257);
                           w.bits(bit, 1);
                           kSmallLitlen.put(w, 256);
                       }});
    }
    out.push_back({"a code-length repeat past the end", [](BitWriter& w, bool final) {
                       // Code-length symbols 1, 2 and 18 in two bits, 0 and 16 in three.
                       std::vector<std::uint8_t> precode(19);
                       precode[1] = precode[2] = precode[18] = 2;
                       precode[0] = precode[16] = 3;
                       // Zeros to 'a', 2 2, zeros to 256, 2 2; distances 1, then 1 three times
                       // more where only one is left.
                       dynamic_header(w, final, 258, 2, precode,
                                      {{18, 97 - 11, 7},
                                       {2},
                                       {2},
                                       {18, 138 - 11, 7},
                                       {18, 19 - 11, 7},
                                       {2},
                                       {2},
                                       {1},
                                       {16, 0, 2}});
                       small_data(w, kSmallLitlen, kSmallDist);
                   }});
    out.push_back(
        {"an incomplete literal/length code", [](BitWriter& w, bool final) {
             // Lengths 2, 2, 2, 3 fill 3/4 + 1/8 = 7/8 of the code space.
             const Code litlen{lengths_with(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 3}})};
             plain_dynamic_header(w, final, litlen, kSmallDist);
             small_data(w, litlen, kSmallDist);
         }});
    out.push_back({"an incomplete distance code", [](BitWriter& w, bool final) {
                       // One two-bit code's worth of the space is left empty: 2 × 1/4 = 1/2.
                       const Code dist{{2, 2}};
                       plain_dynamic_header(w, final, kSmallLitlen, dist);
                       small_data(w, kSmallLitlen, dist);
                   }});
    out.push_back({"an incomplete code-length code", [](BitWriter& w, bool final) {
                       // Fifteen four-bit codes fill 15/16 of the space. Symbols 0 to 2 still have
                       // codes, so every item can be written.
                       std::vector<std::uint8_t> precode(19, 4);
                       precode[15] = precode[16] = precode[17] = precode[18] = 0;
                       std::vector<LengthItem> items;
                       for (auto l : kSmallLitlen.lengths) {
                           items.push_back({l});
                       }
                       for (auto l : kSmallDist.lengths) {
                           items.push_back({l});
                       }
                       dynamic_header(w, final, 258, 2, precode, items);
                       small_data(w, kSmallLitlen, kSmallDist);
                   }});
    out.push_back(
        {"stored bytes holding two false markers, then an incomplete code",
         [](BitWriter& w, bool final) {
             // Eleven stored bytes that hold two false markers (00 00 FF FF) followed by one more
             // byte.
             const std::vector<std::uint8_t> content = {'x', 0, 0,    0xFF, 0xFF, 'y',
                                                        0,   0, 0xFF, 0xFF, 'z'};
             // BFINAL 0 and BTYPE 00, then alignment. LEN is 11 and NLEN its complement, in the
             // little-endian bytes below.
             w.bits(0, 3);
             w.align();
             for (std::uint8_t b : {std::uint8_t(content.size()), std::uint8_t(0),
                                    std::uint8_t(~content.size()), std::uint8_t(0xFF)}) {
                 w.byte(b);
             }
             for (std::uint8_t b : content) {
                 w.byte(b);
             }
             const Code litlen{lengths_with(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 3}})};
             plain_dynamic_header(w, final, litlen, kSmallDist);
             small_data(w, litlen, kSmallDist);
         }});
    return out;
}

// The block alone and final, or after 5 MiB of our writer's blocks and followed by one more.
std::vector<std::uint8_t> hostile_stream(const Hostile& h, bool large) {
    BitWriter w;
    // Small: the block alone, marked final.
    if (!large) {
        h.block(w, true);
        return w.take();
    }
    std::vector<std::uint8_t> out;
    // Large: five blocks from the project's writer, then the block, then a marker, so the block
    // sits alone between markers, then one more writer block and a final empty block.
    const auto text = make_content(Content::Text, 5 * kCompressBlockSize, 11);
    for (std::size_t at = 0; at < text.size(); at += kCompressBlockSize) {
        auto block = compress_block(std::span(text).subspan(at, kCompressBlockSize)).value();
        out.insert(out.end(), block.begin(), block.end());
    }
    h.block(w, false);
    w.empty_stored();
    const auto middle = w.take();
    out.insert(out.end(), middle.begin(), middle.end());
    auto last = compress_block(std::span(text).first(1000)).value();
    out.insert(out.end(), last.begin(), last.end());
    out.insert(out.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
    return out;
}

// One file entry named "f" holding the stream.
std::vector<std::uint8_t> one_entry_archive(std::span<const std::uint8_t> stream) {
    // A fixed entry header naming the file "f", then the stream's size in 8 bytes, most
    // significant first, then the stream itself.
    std::vector<std::uint8_t> archive{0, 0, 0, 1, 0, 1, 'f', 0, 0, 0, 0x81, 0xa4};
    for (int shift = 56; shift >= 0; shift -= 8) {
        archive.push_back(static_cast<std::uint8_t>(stream.size() >> shift));
    }
    archive.insert(archive.end(), stream.begin(), stream.end());
    return archive;
}

Outcome streaming_outcome(std::span<const std::uint8_t> stream, std::size_t slice) {
    Outcome outcome;
    auto inflater = Inflater::create().value();
    // Stops feeding at the first error, as a caller would.
    for (std::size_t at = 0; at < stream.size() && !outcome.error; at += slice) {
        auto fed = inflater.feed(stream.subspan(at, std::min(slice, stream.size() - at)), 1u << 30,
                                 [&](std::span<const std::uint8_t> piece) {
                                     outcome.output.insert(outcome.output.end(), piece.begin(),
                                                           piece.end());
                                     return std::expected<void, IoError>{};
                                 });
        if (!fed) {
            outcome.error = fed.error().kind;
        }
    }
    // A stream that never reached its end fails at finish, which is counted as Malformed.
    if (!outcome.error && !inflater.finish()) {
        outcome.error = DecompressError::Kind::Malformed;
    }
    if (outcome.error) {
        outcome.output.clear();
    }
    return outcome;
}

TEST(HostileStreams, EveryPathGivesZlibsVerdict) {
    // Pools of 1, 2 and 8 threads, each reused for every stream.
    WorkPool pools[] = {WorkPool(1), WorkPool(2), WorkPool(8)};
    for (const Hostile& h : hostile_blocks()) {
        for (bool large : {false, true}) {
            SCOPED_TRACE(testing::Message() << h.what << (large ? ", large" : ", small"));
            const auto stream = hostile_stream(h, large);
            // zlib's own verdict, from an independent call.
            Outcome zlib;
            {
                z_stream strm{};
                // Raw inflate with 8 MiB of room, more than the roughly 5 MiB that the large
                // streams produce.
                ASSERT_EQ(inflateInit2(&strm, -MAX_WBITS), Z_OK);
                std::vector<std::uint8_t> out(8u << 20);
                strm.next_in = const_cast<Bytef*>(stream.data());
                strm.avail_in = static_cast<uInt>(stream.size());
                strm.next_out = out.data();
                strm.avail_out = static_cast<uInt>(out.size());
                // Only Z_STREAM_END counts as valid. Any other return is taken as Malformed.
                if (inflate(&strm, Z_FINISH) == Z_STREAM_END) {
                    out.resize(strm.total_out);
                    zlib.output = std::move(out);
                } else {
                    zlib.error = DecompressError::Kind::Malformed;
                }
                inflateEnd(&strm);
            }
            // Checks that each hand-built block is what its name claims: controls are accepted and
            // the rest refused.
            EXPECT_EQ(!zlib.error, h.valid);
            Outcome whole;
            if (auto out = decompress_bytes_capped(stream, 1u << 30)) {
                whole.output.assign(out->begin(), out->end());
            } else {
                whole.error = out.error().kind;
            }
            EXPECT_EQ(whole, zlib);
            EXPECT_EQ(streaming_outcome(stream, 4096), zlib);
            for (WorkPool& pool : pools) {
                SCOPED_TRACE(testing::Message() << pool.size() << " threads");
                // Reads of 1 MiB take each stream in one piece; reads of 4099 bytes cut it at odd
                // places.
                EXPECT_EQ(parallel_outcome(stream, 1u << 30, pool, 1 << 20), zlib);
                EXPECT_EQ(parallel_outcome(stream, 1u << 30, pool, 4099), zlib);
            }
            const auto archive = one_entry_archive(stream);
            for (unsigned threads : {1u, 2u, 8u}) {
                SCOPED_TRACE(testing::Message() << "extraction, " << threads << " threads");
                ScratchDir scratch;
                SpanReader reader(archive);
                auto extracted = extract_archive_with_limits(reader, scratch.path() / "d",
                                                             kDefaultExtractLimits, threads);
                // Extraction must report a refused stream as InvalidArchive, and a valid one must
                // write zlib's exact bytes to "d/f".
                if (zlib.error) {
                    EXPECT_TRUE(!extracted &&
                                extracted.error().kind == ArchiveError::Kind::InvalidArchive);
                } else {
                    EXPECT_TRUE(extracted.has_value());
                    EXPECT_EQ(read_bytes(scratch.path() / "d" / "f"), zlib.output);
                }
            }
        }
    }
}

// Many markers: runs of 5-byte empty stored blocks, and stored blocks full of false markers.
std::vector<std::uint8_t> marker_heavy_stream(bool mixed) {
    std::vector<std::uint8_t> out;
    // Appends bytes/5 empty non-final stored blocks, each a byte-aligned 5-byte marker.
    auto empties = [&out](std::size_t bytes) {
        for (std::size_t i = 0; i < bytes / 5; ++i) {
            out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
        }
    };
    if (!mixed) {
        // 512 KiB of nothing but markers: 104857 empty blocks.
        empties(512 * 1024);
    } else {
        const auto text = make_content(Content::Text, 3 * kCompressBlockSize, 12);
        // 65535 bytes, the largest stored length, filled with the marker bytes 00 00 FF FF over
        // and over.
        std::vector<std::uint8_t> false_markers(65535);
        for (std::size_t i = 0; i < false_markers.size(); ++i) {
            false_markers[i] = std::array<std::uint8_t, 4>{0x00, 0x00, 0xFF, 0xFF}[i % 4];
        }
        for (std::size_t at = 0; at < text.size(); at += kCompressBlockSize) {
            auto block = compress_block(std::span(text).subspan(at, kCompressBlockSize)).value();
            out.insert(out.end(), block.begin(), block.end());
            empties(128 * 1024);
            for (int i = 0; i < 4; ++i) {
                // A stored block with LEN 0xFFFF and NLEN 0x0000, followed by its content of false
                // markers.
                out.insert(out.end(), {0x00, 0xFF, 0xFF, 0x00, 0x00});
                out.insert(out.end(), false_markers.begin(), false_markers.end());
            }
            empties(5000);
        }
    }
    out.insert(out.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
    return out;
}

TEST(ParallelInflate, MarkerHeavyStreamsTakeAboutOneDecodersTime) {
    WorkPool pool(8);
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "empty stored blocks");
        const auto stream = marker_heavy_stream(mixed);
        const auto start = std::chrono::steady_clock::now();
        const auto expected = decompress_bytes_capped(stream, 1u << 30).value();
        // The time one decoder takes over this stream sets the deadline below.
        const auto one_decoder = std::chrono::steady_clock::now() - start;
        // Generous, so that a loaded machine passes: the fault made it thousands of times slower.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(1) + 100 * one_decoder;
        std::vector<std::uint8_t> output;
        // Each read checks the deadline and fails with "too slow" once it has passed, so a slow
        // run ends with an error instead of hanging the suite.
        SlicedReader input(stream, 4096, 4096, [&]() -> std::expected<void, IoError> {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::unexpected(IoError::custom(IoErrorKind::Other, "too slow"));
            }
            return {};
        });
        auto produced = inflate_in_parallel(
            input, 1u << 30,
            [&](std::span<const std::uint8_t> piece) {
                output.insert(output.end(), piece.begin(), piece.end());
                return std::expected<void, IoError>{};
            },
            pool);
        // On failure the message shows how many input bytes had been taken before the deadline.
        ASSERT_TRUE(produced.has_value()) << produced.error().io.message << " after "
                                          << input.taken() << " of " << stream.size() << " bytes";
        EXPECT_TRUE(std::ranges::equal(output, expected));
    }
}

// What another writer makes of a large file: one zlib stream at its default level, no flush, so
// no marker for megabytes; the parallel inflater hands it to one decoder after its first MiB.
std::vector<std::uint8_t> six_bit_random(std::size_t size) {
    std::mt19937 rng(29);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) {
        // Byte values 0 to 63 compress to about three quarters of their size, so 3 MB gives a
        // stream over 2 MiB with no markers in it.
        b = static_cast<std::uint8_t>(rng() & 63);
    }
    return out;
}

TEST(ParallelInflate, LongStreamsWithoutMarkersFromOtherWriters) {
    const auto data = six_bit_random(3'000'000);
    const auto stream = zlib_deflate(data, data.size());
    // The stream must pass 2 MiB to run well beyond the first MiB.
    ASSERT_GT(stream.size(), 2u << 20);
    const Outcome expected{std::nullopt, data};
    WorkPool pools[] = {WorkPool(1), WorkPool(2), WorkPool(8)};
    for (WorkPool& pool : pools) {
        SCOPED_TRACE(testing::Message() << pool.size() << " threads");
        EXPECT_EQ(parallel_outcome(stream, 1u << 30, pool, 1 << 20), expected);
        EXPECT_EQ(parallel_outcome(stream, 1u << 30, pool, 70000, 1 << 20), expected);
        // A cap equal to the size succeeds, and one byte less must fail as CapExceeded.
        EXPECT_EQ(parallel_outcome(stream, data.size(), pool, 4099), expected);
        EXPECT_EQ(parallel_outcome(stream, data.size() - 1, pool, 1 << 20),
                  (Outcome{DecompressError::Kind::CapExceeded, {}}));
    }
    const auto archive = one_entry_archive(stream);
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(testing::Message() << "extraction, " << threads << " threads");
        ScratchDir scratch;
        SpanReader reader(archive);
        ASSERT_TRUE(extract_archive_with_limits(reader, scratch.path() / "d", kDefaultExtractLimits,
                                                threads)
                        .has_value());
        EXPECT_EQ(read_bytes(scratch.path() / "d" / "f"), data);
    }
    // And restored from a container, as the application does.
    ScratchDir scratch;
    {
        // The archive is written as a plain file. It is then sealed into a container with kFastKdf
        // and restored into a directory.
        std::ofstream(scratch.path() / "plain", std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()),
                   static_cast<std::streamsize>(archive.size()));
    }
    const SecretString password("cheval correct agrafe batterie");
    // A progress callback that returns true for every update, so neither job is stopped.
    const auto keep_going = [](const ProgressUpdate&) { return true; };
    ASSERT_TRUE(encrypt_file_with_progress(scratch.path() / "plain", scratch.path() / "c.enc",
                                           password, kFastKdf, keep_going)
                    .has_value());
    ASSERT_TRUE(decrypt_to_dir_with_progress(scratch.path() / "c.enc", scratch.path() / "out",
                                             password, keep_going)
                    .has_value());
    EXPECT_EQ(read_bytes(scratch.path() / "out" / "f"), data);
}

// Minor faults count pages the process touched for the first time.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The entries of a tree follow each other within microseconds: a long one must not fault in
// the rooms the one before used, yet once the pass ends their pages go back to the system.
TEST(ParallelInflate, LongStreamsInARowReuseTheRoomsPagesUntilTheyAreReleased) {
    const auto data = make_content(Content::Text, 8u << 20);
    const auto stream = compress_bytes(data).value();
    WorkPool pool(4);
    // Counts the output instead of keeping it, so that only the decoder's own rooms fault.
    const auto faults_of_one_stream = [&] {
        std::uint64_t seen = 0;
        SpanReader input(stream);
        const long before = minor_faults();
        auto produced = inflate_in_parallel(
            input, 1u << 30,
            [&](std::span<const std::uint8_t> piece) {
                seen += piece.size();
                return std::expected<void, IoError>{};
            },
            pool);
        const long faults = minor_faults() - before;
        EXPECT_EQ(produced.value_or(0), data.size());
        EXPECT_EQ(seen, data.size());
        return faults;
    };
    // Released first, so the first run starts from fresh pages.
    release_decoder_pages();
    const long first = faults_of_one_stream();
    const long next = faults_of_one_stream();
    release_decoder_pages();
    const long after_release = faults_of_one_stream();
    // Several segments of 1 MiB in and out, in pages of 4 KiB: where the rooms lie in huge
    // pages, their faults are too few to tell anything.
    if (first <= 200) {
        GTEST_SKIP() << "fresh rooms took only " << first << " page faults";
    }
    // The second run reuses the first's pages and must fault less than a quarter as much. After a
    // release, faults must come back above half.
    EXPECT_LT(next, first / 4);
    EXPECT_GT(after_release, first / 2);
}

// Tiny blocks, byte-aligned: four empty fixed blocks take exactly five bytes.
constexpr std::array<std::uint8_t, 5> kFourEmptyFixed = {0x02, 0x08, 0x20, 0x80, 0x00};
// An empty non-final stored block, the byte-aligned marker.
constexpr std::array<std::uint8_t, 5> kMarkerBlock = {0x00, 0x00, 0x00, 0xFF, 0xFF};

void repeat(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> what, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out.insert(out.end(), what.begin(), what.end());
    }
}

// Each shape of tiny blocks through the path it reaches, against one zlib decoder over the same
// stream: before, one call of the fast decoder per block with 32 KiB of history copied each
// time, and one sink call per stored block, made them tens to hundreds of times slower.
TEST(TinyBlocks, EveryShapeTakesAboutOneDecodersTimeAndReachesTheSinkInLargePieces) {
    WorkPool pool(2);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        // The path: the output, and how many times the sink was called.
        std::function<std::pair<std::vector<std::uint8_t>, std::size_t>(
            std::span<const std::uint8_t>)>
            decode;
    };
    // The fast decoder writes one buffer, so it counts as one sink call. A failure gives empty
    // output.
    const auto whole = [](std::span<const std::uint8_t> stream) {
        std::vector<std::uint8_t> out(4u << 20);
        const auto n = inflate_whole_fast(stream, out);
        out.resize(n.value_or(0));
        return std::pair{out, std::size_t{1}};
    };
    const auto parallel = [&pool](std::size_t lend_size) {
        return [&pool, lend_size](std::span<const std::uint8_t> stream) {
            std::vector<std::uint8_t> out;
            std::size_t calls = 0;
            // One read takes the whole stream. Views are lent in lend_size pieces, or the whole
            // stream when lend_size is 0.
            SlicedReader input(stream, stream.size(), lend_size != 0 ? lend_size : stream.size());
            auto produced = inflate_in_parallel(
                input, 1u << 30,
                [&](std::span<const std::uint8_t> piece) {
                    ++calls;
                    out.insert(out.end(), piece.begin(), piece.end());
                    return std::expected<void, IoError>{};
                },
                pool);
            EXPECT_TRUE(produced.has_value());
            return std::pair{out, calls};
        };
    };
    std::vector<Case> cases;
    {
        // 32 KiB of history, then a megabyte of empty fixed blocks.
        std::vector<std::uint8_t> stream{0x00, 0x00, 0x80, 0xFF, 0x7F};
        const auto history = make_content(Content::Random, 32 * 1024, 5);
        stream.insert(stream.end(), history.begin(), history.end());
        // 200000 × 4 = 800000 empty fixed blocks in 1 MB of input, producing no output.
        repeat(stream, kFourEmptyFixed, 200'000);
        stream.insert(stream.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
        cases.push_back({"empty fixed blocks after history, whole", stream, whole});
        cases.push_back({"empty fixed blocks after history, streamed", stream, parallel(0)});
    }
    {
        // Segments of 3,000 empty fixed blocks, each ended by a marker.
        std::vector<std::uint8_t> stream;
        // 2000 segments of 3000 empty fixed blocks, each segment ended by a marker.
        for (int i = 0; i < 2000; ++i) {
            repeat(stream, kFourEmptyFixed, 750);
            stream.insert(stream.end(), kMarkerBlock.begin(), kMarkerBlock.end());
        }
        stream.insert(stream.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
        cases.push_back({"marker-cut empty fixed blocks", stream, parallel(0)});
    }
    {
        // One-byte stored blocks, 1.5 MB of them.
        std::vector<std::uint8_t> stream;
        for (std::size_t i = 0; i < 1'500'000; ++i) {
            // LEN 1 and NLEN 0xFFFE, then the byte.
            stream.insert(stream.end(), {0x00, 0x01, 0x00, 0xFE, 0xFF});
            stream.push_back(static_cast<std::uint8_t>(i * 7));
        }
        // A final empty stored block: BFINAL set, LEN 0, NLEN 0xFFFF.
        stream.insert(stream.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
        cases.push_back({"one-byte stored blocks, lent", stream, parallel(1 << 20)});
        cases.push_back({"one-byte stored blocks, lent in small views", stream, parallel(4099)});
        cases.push_back({"one-byte stored blocks, read", stream, parallel(0)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const auto expected = plain(decompress_bytes_capped(c.stream, 1u << 30).value());
        const auto one_decoder = std::chrono::steady_clock::now() - start;
        // Generous, so that a loaded machine passes: the faults made it 15 to 60 times slower.
        // A run that takes longer is timed twice more, so that one pause is not taken for it.
        const auto bound = std::chrono::milliseconds(100) + (kSanitized ? 25 : 8) * one_decoder;
        bool in_time = false;
        // At most three timed runs. The first run within the bound ends the loop; output and calls
        // are checked on every run.
        for (int attempt = 0; attempt < 3 && !in_time; ++attempt) {
            const auto began = std::chrono::steady_clock::now();
            const auto [output, calls] = c.decode(c.stream);
            in_time = std::chrono::steady_clock::now() - began < bound;
            EXPECT_EQ(output, expected);
            // Sink pieces must average about 4 KiB or more. For 1.5 MB of one-byte blocks, that
            // allows at most 382 calls.
            EXPECT_LE(calls, expected.size() / 4096 + 16);
        }
        EXPECT_TRUE(in_time) << "slower than " << bound.count() << " ns";
    }
}

}  // namespace
}  // namespace kestrune
