#include "compress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

enum class Content { Zeros, Text, Random };

std::vector<std::uint8_t> make_content(Content kind, std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> out(size);
    std::mt19937 rng(seed);
    static constexpr std::string_view kWords[] = {"chiffre ",  "dossier ", "fichier ",    "clé ",
                                                  "archive\n", "0x1F ",    "{ return; } "};
    std::size_t i = 0;
    while (i < size) {
        switch (kind) {
            case Content::Zeros:
                out[i++] = 0;
                break;
            case Content::Random:
                out[i++] = static_cast<std::uint8_t>(rng());
                break;
            case Content::Text:
                for (char c : kWords[rng() % std::size(kWords)]) {
                    if (i < size)
                        out[i++] = static_cast<std::uint8_t>(c);
                }
                break;
        }
    }
    return out;
}

// libdeflate's decoder, independent of the zlib decoder under test.
std::optional<std::vector<std::uint8_t>> reference_inflate(std::span<const std::uint8_t> stream,
                                                           std::size_t size) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<std::uint8_t> out(size);
    std::size_t actual = 0;
    const auto result = libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(),
                                                      out.size(), &actual);
    libdeflate_free_decompressor(d);
    if (result != LIBDEFLATE_SUCCESS || actual != size) {
        return std::nullopt;
    }
    return out;
}

TEST(Compress, RoundTripsAtBlockBoundariesAndCapIsExact) {
    constexpr std::size_t B = kCompressBlockSize;
    for (Content kind : {Content::Zeros, Content::Text, Content::Random}) {
        for (std::size_t size :
             {std::size_t{0}, std::size_t{1}, std::size_t{1000}, B - 1, B, B + 1, 3 * B + 17}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << " size " << size);
            const auto data = make_content(kind, size);
            auto stream = compress_bytes(data);
            ASSERT_TRUE(stream.has_value());
            EXPECT_EQ(reference_inflate(*stream, size), data);
            auto exact = decompress_bytes_capped(*stream, size);
            ASSERT_TRUE(exact.has_value());
            EXPECT_EQ(*exact, data);
            if (size > 0) {
                auto over = decompress_bytes_capped(*stream, size - 1);
                ASSERT_FALSE(over.has_value());
                EXPECT_EQ(over.error().kind, DecompressError::Kind::CapExceeded);
            }
        }
    }
}

TEST(Compress, CapZeroAcceptsOnlyAnEmptyStream) {
    auto empty = compress_bytes({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(decompress_bytes_capped(*empty, 0).value().empty());
    const std::uint8_t one = 'x';
    auto single = compress_bytes({&one, 1});
    auto refused = decompress_bytes_capped(*single, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, DecompressError::Kind::CapExceeded);
}

TEST(Compress, MalformedStreamsAreNotTakenForTheCap) {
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
    stream.resize(stream.size() / 2);
    auto cut = decompress_bytes_capped(stream, 1u << 30);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, DecompressError::Kind::Malformed);
}

TEST(Compress, BlocksJoinIntoOneStreamWithoutTheirNeighbours) {
    // Blocks made one by one (as parallel workers do) and joined decode as one stream.
    std::vector<std::uint8_t> joined;
    std::vector<std::uint8_t> expected;
    std::uint32_t seed = 7;
    for (Content kind : {Content::Text, Content::Random, Content::Zeros, Content::Text}) {
        for (std::size_t size : {std::size_t{1}, std::size_t{333}, std::size_t{70000}}) {
            const auto data = make_content(kind, size, seed++);
            auto block = compress_block(data);
            ASSERT_TRUE(block.has_value());
            // Not final: alone, the block never ends the stream.
            EXPECT_FALSE(decompress_bytes_capped(*block, 1u << 30).has_value());
            joined.insert(joined.end(), block->begin(), block->end());
            expected.insert(expected.end(), data.begin(), data.end());
        }
    }
    joined.insert(joined.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
    EXPECT_EQ(reference_inflate(joined, expected.size()), expected);
    EXPECT_EQ(decompress_bytes_capped(joined, expected.size()).value(), expected);
}

std::size_t level6_size(std::span<const std::uint8_t> data) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, data.size()));
    const std::size_t n =
        libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return n;
}

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Compress, IncompressibleDataIsStoredAndAnythingElseKeepsLevelSix) {
    constexpr std::size_t B = kCompressBlockSize;
    const auto random_half = make_content(Content::Random, B / 2, 3);
    const auto random_16k = make_content(Content::Random, 16 * 1024, 4);
    // Each byte from 200 values: only coding the frequencies gains, about 4 %.
    auto few_values = make_content(Content::Random, B, 5);
    for (auto& b : few_values)
        b %= 200;
    struct Case {
        const char* label;
        std::vector<std::uint8_t> data;
        bool stored;
    };
    const Case cases[] = {
        {"random block", make_content(Content::Random, B, 2), true},
        {"short random file", make_content(Content::Random, 5000, 6), true},
        {"random then text", joined(random_half, make_content(Content::Text, B / 2)), false},
        {"text then random", joined(make_content(Content::Text, B / 2), random_half), false},
        {"random run repeated at once", joined(random_16k, random_16k), false},
        {"few byte values", few_values, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto whole = compress_bytes(c.data);
        auto block = compress_block(c.data);
        ASSERT_TRUE(whole.has_value());
        ASSERT_TRUE(block.has_value());
        if (c.stored) {
            // Verbatim, behind the 5 header bytes of each stored block of at most 65535.
            const std::size_t headers = 5 * ((c.data.size() + 65534) / 65535);
            EXPECT_EQ(whole->size(), c.data.size() + headers);
            EXPECT_EQ(block->size(), c.data.size() + headers + 5);
        }
        EXPECT_LE(whole->size(), level6_size(c.data) * 101 / 100 + 8);
        EXPECT_LE(block->size(), level6_size(c.data) * 101 / 100 + 16);
        EXPECT_EQ(reference_inflate(*whole, c.data.size()), c.data);
        auto stream = *block;
        stream.insert(stream.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
        EXPECT_EQ(reference_inflate(stream, c.data.size()), c.data);
        // Every block ends byte-aligned on an empty stored block.
        EXPECT_TRUE(
            std::equal(block->end() - 4, block->end(), std::begin({0x00, 0x00, 0xFF, 0xFF})));
    }
}

TEST(Compress, InflaterTakesInputInAnySlicesAndIgnoresWhatFollowsTheEnd) {
    const auto data = make_content(Content::Text, 300000);
    auto stream = compress_bytes(data).value();
    stream.insert(stream.end(), {1, 2, 3});
    for (std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        SCOPED_TRACE(slice);
        auto inflater = Inflater::create().value();
        std::vector<std::uint8_t> out;
        std::size_t largest_piece = 0;
        for (std::size_t at = 0; at < stream.size(); at += slice) {
            auto fed =
                inflater.feed(std::span(stream).subspan(at, std::min(slice, stream.size() - at)),
                              data.size(), [&](std::span<const std::uint8_t> piece) {
                                  largest_piece = std::max(largest_piece, piece.size());
                                  out.insert(out.end(), piece.begin(), piece.end());
                                  return std::expected<void, IoError>{};
                              });
            ASSERT_TRUE(fed.has_value());
        }
        EXPECT_TRUE(inflater.finish().has_value());
        EXPECT_EQ(out, data);
        EXPECT_LE(largest_piece, kInflatePieceSize);
    }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Raw DEFLATE from zlib, flushed every `flush_every` bytes: each flush ends on the same empty
// stored block as our writer's blocks, but back-references cross it.
std::vector<std::uint8_t> zlib_deflate(std::span<const std::uint8_t> data, std::size_t flush_every) {
    z_stream strm{};
    deflateInit2(&strm, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&strm, data.size()) + data.size() / 1000 + 64);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    for (std::size_t at = 0; at < data.size() || at == 0; at += flush_every) {
        const std::size_t n = std::min(flush_every, data.size() - at);
        strm.next_in = const_cast<Bytef*>(data.data() + at);
        strm.avail_in = static_cast<uInt>(n);
        deflate(&strm, at + n >= data.size() ? Z_FINISH : Z_SYNC_FLUSH);
        if (at + n >= data.size())
            break;
    }
    out.resize(out.size() - strm.avail_out);
    deflateEnd(&strm);
    return out;
}

struct Outcome {
    std::optional<DecompressError::Kind> error;
    std::vector<std::uint8_t> output;
    bool operator==(const Outcome&) const = default;
};

Outcome parallel_outcome(std::span<const std::uint8_t> stream, std::uint64_t cap, WorkPool& pool,
                         std::size_t read_size) {
    Outcome outcome;
    std::size_t at = 0;
    auto produced = inflate_in_parallel(
        [&](std::span<std::uint8_t> out) -> std::expected<std::size_t, IoError> {
            const std::size_t n = std::min({out.size(), read_size, stream.size() - at});
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
            at += n;
            return n;
        },
        cap,
        [&](std::span<const std::uint8_t> piece) {
            outcome.output.insert(outcome.output.end(), piece.begin(), piece.end());
            return std::expected<void, IoError>{};
        },
        pool);
    if (!produced) {
        outcome.error = produced.error().kind;
        outcome.output.clear();
    } else {
        EXPECT_EQ(*produced, outcome.output.size());
    }
    EXPECT_LE(outcome.output.size(), cap);
    return outcome;
}

TEST(ParallelInflate, SameOutputAndErrorsAsOneDecoderWhateverTheStream) {
    constexpr std::size_t B = kCompressBlockSize;
    const auto text = make_content(Content::Text, 3 * B + 100);
    auto random = make_content(Content::Random, 3 * B, 4);
    // A marker inside stored content: a place to split that is no block boundary.
    std::ranges::copy(std::array<std::uint8_t, 4>{0x00, 0x00, 0xFF, 0xFF},
                      random.begin() + static_cast<std::ptrdiff_t>(B + B / 2));
    const auto ours = compress_bytes(text).value();
    auto flipped = ours;
    flipped[flipped.size() / 2] ^= 0x10;
    auto cut = ours;
    cut.resize(cut.size() - 3);
    auto trailing = ours;
    trailing.insert(trailing.end(), {0x00, 0x00, 0xFF, 0xFF, 7, 7});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
    };
    const Case cases[] = {
        {"our writer", ours},
        {"our writer, marker inside stored content", compress_bytes(random).value()},
        {"one zlib stream", zlib_deflate(text, text.size())},
        {"zlib flushed every 64 KiB", zlib_deflate(text, 64 * 1024)},
        {"a bit flipped", flipped},
        {"cut short", cut},
        {"bytes after the end", trailing},
    };
    WorkPool one(1);
    WorkPool eight(8);
    for (const Case& c : cases) {
        for (std::uint64_t cap : {std::uint64_t{1} << 30, std::uint64_t{text.size()},
                                  std::uint64_t{text.size() - 1}, std::uint64_t{B + 7}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", cap " << cap);
            Outcome single;
            if (auto out = decompress_bytes_capped(c.stream, cap)) {
                single.output = std::move(*out);
            } else {
                single.error = out.error().kind;
            }
            EXPECT_EQ(parallel_outcome(c.stream, cap, one, 1 << 20), single);
            EXPECT_EQ(parallel_outcome(c.stream, cap, eight, 100000), single);
        }
    }
}

TEST(Compress, SinkFailureIsNotTakenForTheCap) {
    const auto data = make_content(Content::Text, 1000);
    const auto stream = compress_bytes(data).value();
    auto inflater = Inflater::create().value();
    auto fed = inflater.feed(stream, 1u << 30, [](std::span<const std::uint8_t>) {
        return std::expected<void, IoError>(
            std::unexpected(IoError::custom(IoErrorKind::OutOfMemory, "plein")));
    });
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error().kind, DecompressError::Kind::Io);
    EXPECT_EQ(fed.error().io.kind, IoErrorKind::OutOfMemory);
}

}  // namespace
}  // namespace kestrune
