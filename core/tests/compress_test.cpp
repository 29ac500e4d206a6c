#include "compress.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "compress_support.h"
#include "decompress.h"

namespace kestrune {
namespace {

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
            EXPECT_EQ(plain(*exact), data);
            if (size > 0) {
                auto over = decompress_bytes_capped(*stream, size - 1);
                ASSERT_FALSE(over.has_value());
                EXPECT_EQ(over.error().kind, DecompressError::Kind::CapExceeded);
            }
        }
    }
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
    EXPECT_EQ(plain(decompress_bytes_capped(joined, expected.size()).value()), expected);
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

}  // namespace
}  // namespace kestrune
