#include "compress.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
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

// A stream of our writer holding `sizes` stored, block by block: each block's stored blocks of
// at most 65535 bytes behind 5-byte headers, its empty end block, and the final empty block.
std::size_t stored_stream_size(std::size_t size) {
    std::size_t total = kFinalEmptyBlock.size();
    for (std::size_t at = 0; at < size; at += kCompressBlockSize) {
        const std::size_t block = std::min(kCompressBlockSize, size - at);
        total += block + 5 * ((block + 65534) / 65535) + kBlockEndMarker.size() + 1;
    }
    return total;
}

TEST(Compress, LongRandomDataIsStoredWhileCompressibleStretchesKeepLevelSix) {
    constexpr std::size_t B = kCompressBlockSize;
    const auto random = make_content(Content::Random, 5 * B + 12345, 21);
    const auto random_half = make_content(Content::Random, 2 * B, 22);
    const auto text_half = make_content(Content::Text, 2 * B, 23);
    // 64 KiB of text inside a random block, off every boundary.
    auto text_inside = make_content(Content::Random, 3 * B, 24);
    const auto text_stretch = make_content(Content::Text, 64 * 1024, 25);
    std::copy(text_stretch.begin(), text_stretch.end(), text_inside.begin() + B + B / 3 + 101);
    // Evenly spread overall, but each half of the block uses only half of the byte values.
    auto split_values = make_content(Content::Random, 2 * B, 26);
    for (std::size_t i = 0; i < split_values.size(); ++i)
        split_values[i] =
            static_cast<std::uint8_t>((split_values[i] & 0x7F) | ((i / (B / 2)) & 1) << 7);
    struct Case {
        const char* label;
        std::vector<std::uint8_t> data;
        // The most the stream may hold; 0: exactly the stored stream.
        std::size_t at_most;
    };
    const std::size_t text_half_level6 = level6_size(text_half);
    const Case cases[] = {
        {"several MiB of random bytes", random, 0},
        {"random half then text half", joined(random_half, text_half),
         stored_stream_size(random_half.size()) + text_half_level6 * 101 / 100 + 64},
        {"text half then random half", joined(text_half, random_half),
         stored_stream_size(random_half.size()) + text_half_level6 * 101 / 100 + 64},
        {"text stretch inside random data", text_inside,
         text_inside.size() - text_stretch.size() / 2},
        {"halves of a block on different byte values", split_values, split_values.size() * 15 / 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto stream = compress_bytes(c.data);
        ASSERT_TRUE(stream.has_value());
        if (c.at_most == 0) {
            EXPECT_EQ(stream->size(), stored_stream_size(c.data.size()));
        } else {
            EXPECT_LE(stream->size(), c.at_most);
        }
        EXPECT_EQ(reference_inflate(*stream, c.data.size()), c.data);
    }
}

TEST(Compress, BlocksMadeOnSeveralThreadsAtOnceAreTheBytesOfOne) {
    // Each thread keeps its own compressors; what they make depends on the bytes alone.
    std::vector<std::vector<std::uint8_t>> inputs;
    for (Content kind : {Content::Random, Content::Text, Content::Zeros}) {
        inputs.push_back(make_content(kind, kCompressBlockSize, 31));
    }
    inputs.push_back(joined(make_content(Content::Random, kCompressBlockSize / 2, 32),
                            make_content(Content::Text, kCompressBlockSize / 2, 33)));
    std::vector<SecretBytes> alone;
    for (const auto& input : inputs) {
        alone.push_back(compress_block(input).value());
    }
    std::vector<std::vector<SecretBytes>> made(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < made.size(); ++t) {
        threads.emplace_back([&, t] {
            // In a different order on each thread.
            for (std::size_t i = 0; i < 3 * inputs.size(); ++i) {
                const auto& input = inputs[(i + t) % inputs.size()];
                auto block = compress_block(input);
                made[t].push_back(block ? std::move(*block) : SecretBytes{});
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < made.size(); ++t) {
        for (std::size_t i = 0; i < made[t].size(); ++i) {
            EXPECT_EQ(made[t][i], alone[(i + t) % inputs.size()])
                << "thread " << t << " block " << i;
        }
    }
}

// A full block's stored form, laid out by hand: pieces of 65535 bytes behind their headers, then
// the empty stored block that ends every block.
std::vector<std::uint8_t> stored_by_hand(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < data.size(); at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
        const std::array<std::uint8_t, 5> head = {
            0x00, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    return out;
}

// Blocks handed back are kept for the stored forms that follow: whatever came back before, and
// on several threads at once, a stored block holds its own bytes and nothing of another's.
TEST(Compress, BlocksGivenBackLeaveNothingInTheBlocksAfterThem) {
    const auto random_block = make_content(Content::Random, kCompressBlockSize, 41);
    const std::size_t full_stored = stored_by_hand(random_block).size();
    struct Back {
        const char* what;
        SecretBytes block;
    };
    std::vector<Back> backs;
    backs.push_back({"a stored block", compress_block(random_block).value()});
    backs.push_back({"a compressed block",
                     compress_block(make_content(Content::Text, kCompressBlockSize, 42)).value()});
    backs.push_back({"a shorter stored block",
                     compress_block(make_content(Content::Random, 70000, 43)).value()});
    backs.push_back({"nothing", SecretBytes{}});
    backs.push_back({"foreign bytes of a stored block's size", SecretBytes(full_stored, 0xAA)});
    backs.push_back({"one byte more", SecretBytes(full_stored + 1, 0xAA)});
    std::uint32_t seed = 50;
    for (Back& back : backs) {
        SCOPED_TRACE(back.what);
        give_back_block(std::move(back.block));
        const auto data = make_content(Content::Random, kCompressBlockSize, seed++);
        auto block = compress_block(data);
        ASSERT_TRUE(block.has_value());
        EXPECT_TRUE(plain(*block) == stored_by_hand(data));
    }

    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 6; ++i) {
                const auto data = make_content(Content::Random, kCompressBlockSize,
                                               100 + static_cast<std::uint32_t>(t) * 10 + i);
                auto block = compress_block(data);
                wrong[t] += !block || plain(*block) != stored_by_hand(data);
                if (block) {
                    give_back_block(std::move(*block));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
    release_kept_blocks();
}

TEST(Compress, StoringRandomDataCostsFarLessThanLevelOne) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers slow our code and not libdeflate";
    }
    // Measured against level 1 over the same bytes, the cheapest real compression; each side
    // its best of a few runs, so that a loaded machine slows both alike. Storing is a copy or
    // two and a look at a sample, a small part of level 1; searching the data, or copying it
    // byte by byte, costs as much as level 1 or more.
    const auto data = make_content(Content::Random, 8 * kCompressBlockSize + 4321, 41);
    using Clock = std::chrono::steady_clock;
    auto best_of = [](auto&& run) {
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            run();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        }
        return best;
    };
    std::size_t stored = 0;
    const double ours = best_of([&] { stored = compress_bytes(data).value().size(); });
    EXPECT_EQ(stored, stored_stream_size(data.size()));
    libdeflate_compressor* level1 = libdeflate_alloc_compressor(1);
    ASSERT_NE(level1, nullptr);
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(level1, data.size()));
    const double reference = best_of([&] {
        libdeflate_deflate_compress(level1, data.data(), data.size(), out.data(), out.size());
    });
    libdeflate_free_compressor(level1);
    EXPECT_LT(ours, reference * 0.4)
        << "stored in " << ours * 1e3 << " ms, level 1 took " << reference * 1e3 << " ms";
}

TEST(Compress, LookingAtRandomBlocksCostsAFewCopiesOfThem) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers slow our code and not memcpy";
    }
    // Telling a random block from one worth compressing looks at a sample of its bytes: with the
    // copies of storing it, a few times what copying it costs, wherever the block lies. Each
    // side is its best of a few runs, so that a loaded machine slows both alike.
    const auto data = make_content(Content::Random, kCompressBlockSize, 43);
    using Clock = std::chrono::steady_clock;
    auto best_of = [](auto&& run) {
        double best = 1e9;
        for (int i = 0; i < 7; ++i) {
            const auto start = Clock::now();
            run();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        }
        return best;
    };
    std::size_t stored = 0;
    const double ours = best_of([&] {
        for (int i = 0; i < 4; ++i) {
            stored = compress_block(data).value().size();
        }
    });
    EXPECT_GT(stored, data.size());
    std::vector<std::uint8_t> copy(data.size());
    const double reference = best_of([&] {
        for (int i = 0; i < 4; ++i) {
            std::memcpy(copy.data(), data.data(), data.size());
            // Keeps the copy from being optimised away.
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
    });
    EXPECT_LT(ours, reference * 20)
        << "stored in " << ours * 1e3 << " ms, copied in " << reference * 1e3 << " ms";
}

}  // namespace
}  // namespace kestrune
