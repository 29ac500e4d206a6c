// Restoring: into an existing destination, as the user sees it when it is refused, and at the
// cost of the entries restored, whatever the shape of the tree.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "byte_stream.h"
#include "fast_kdf.h"
#include "io.h"
#include "pipeline.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A refused merge names the destination's entry in the way, and leaves the destination as it
// was.
TEST(RestoreClash, RefusalNamesTheEntryInTheWay) {
    const SecretString password("cheval correct agrafe batterie");
    ScratchDir source;
    fs::create_directories(source.path() / "photos" / "2024");
    write_file(source.path() / "photos" / "2024" / "a.jpg", "jpeg");
    write_file(source.path() / "notes.txt", "nouvelles notes");
    const fs::path container = source.path() / "c.enc";
    ASSERT_TRUE(encrypt_paths_with_progress(
        std::vector<fs::path>{source.path() / "notes.txt", source.path() / "photos"}, container,
        password, kFastKdf, {}));

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;  // given the destination
        int error;
        const char* entry;  // below the destination; empty: the destination itself
    };
    const Case cases[] = {
        {"a non-empty folder where a folder is restored",
         [](const fs::path& d) {
             fs::create_directories(d / "photos");
             write_file(d / "photos" / "mine.jpg", "m");
         },
         ENOTEMPTY, "photos"},
        {"a file where a folder is restored",
         [](const fs::path& d) {
             fs::create_directories(d);
             write_file(d / "photos", "fichier");
         },
         ENOTDIR, "photos"},
        {"a folder where a file is restored",
         [](const fs::path& d) { fs::create_directories(d / "notes.txt" / "x"); }, EISDIR,
         "notes.txt"},
        {"a destination that is a file", [](const fs::path& d) { write_file(d, "x"); }, ENOTDIR,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path dest = dir.path() / "out";
        c.prepare(dest);
        const Tree before = snapshot(dir.path());

        auto restored = decrypt_to_dir_with_progress(container, dest, password, {});
        ASSERT_FALSE(restored.has_value());
        EXPECT_EQ(restored.error().kind, PipelineError::Kind::Io);
        EXPECT_EQ(restored.error().io.os_error, c.error);
        EXPECT_EQ(restored.error().clash, *c.entry == '\0' ? dest : dest / c.entry);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// ---- data that did not shrink ----

// A stored block: type byte, length and its complement, content.
std::vector<std::uint8_t> stored_block(std::string_view content, std::uint8_t type_byte) {
    const auto length = static_cast<std::uint16_t>(content.size());
    std::vector<std::uint8_t> block{
        type_byte, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(~length), static_cast<std::uint8_t>(~length >> 8)};
    block.insert(block.end(), content.begin(), content.end());
    return block;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Streams of stored blocks restore as zlib reads them (the type byte's padding bits ignored,
// the bytes after the final block too), and anything else in them is judged as before: a bad
// length, a missing final block, a block of another type, more than the cap.
TEST(StoredData, EachStreamOfStoredBlocksRestoresAsZlibReadsIt) {
    const std::string kilo(1000, 'k');
    // Blocks of about a kilobyte: more than one write's vectors. Past 1 MiB the entry is
    // streamed, and the blocks that one view holds are written together.
    const auto many_blocks = [&kilo](int count) {
        std::pair<std::vector<std::uint8_t>, std::string> run;
        for (int i = 0; i < count; ++i) {
            const std::string piece = std::to_string(i) + kilo;
            run.second += piece;
            const auto block = stored_block(piece, i == count - 1 ? 0x01 : 0x00);
            run.first.insert(run.first.end(), block.begin(), block.end());
        }
        return run;
    };
    const auto [many, many_content] = many_blocks(1000);
    const auto [streamed, streamed_content] = many_blocks(1100);
    ASSERT_GT(streamed.size(), 1u << 20);
    auto bad_complement = stored_block("abc", 0x01);
    bad_complement[3] ^= 1;
    // zlib's level 6 for "cdcd": one final block of fixed codes.
    const std::vector<std::uint8_t> fixed_tail = {0x4b, 0x4e, 0x49, 0x4e, 0x01, 0x00};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        std::uint64_t cap;
        std::optional<std::string> content;  // nothing: refused
        ArchiveError::Kind refusal = ArchiveError::Kind::InvalidArchive;
    };
    const std::vector<Case> cases = {
        {"one final block", stored_block("abc", 0x01), 100, "abc"},
        {"padding bits set", stored_block("abc", 0xF9), 100, "abc"},
        {"empty blocks between",
         joined({stored_block("ab", 0x00), stored_block("", 0x00), stored_block("c", 0x00),
                 stored_block("", 0x01)}),
         100, "abc"},
        {"bytes after the final block", joined({stored_block("abc", 0x01), {1, 2, 3}}), 100, "abc"},
        {"a thousand blocks", many, many_content.size(), many_content},
        {"streamed, exactly the cap", streamed, streamed_content.size(), streamed_content},
        {"streamed, one byte over the cap", streamed, streamed_content.size() - 1, std::nullopt,
         ArchiveError::Kind::LimitExceeded},
        {"then a compressed block", joined({stored_block("ab", 0x00), fixed_tail}), 100, "abcdcd"},
        {"bad length complement", bad_complement, 100, std::nullopt},
        {"no final block", stored_block("abc", 0x00), 100, std::nullopt},
        {"cut inside a block", joined({stored_block("ab", 0x00), {0x01, 5, 0, 0xFA, 0xFF, 'x'}}),
         100, std::nullopt},
        {"cut inside a header", joined({stored_block("ab", 0x00), {0x01, 5}}), 100, std::nullopt},
        {"exactly the cap", stored_block("abc", 0x01), 3, "abc"},
        {"one byte over the cap", stored_block("abc", 0x01), 2, std::nullopt,
         ArchiveError::Kind::LimitExceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto stream = StreamBuilder(1).entry("f", 0, 0100644, c.data).bytes;
        ExtractLimits limits = kDefaultExtractLimits;
        limits.max_total_bytes = c.cap;
        ScratchDir dir;
        SpanReader reader(stream);
        auto extracted = extract_archive_with_limits(reader, dir.path() / "out", limits, 2);
        if (!c.content) {
            ASSERT_FALSE(extracted.has_value());
            EXPECT_EQ(extracted.error().kind, c.refusal);
            continue;
        }
        ASSERT_TRUE(extracted.has_value()) << extracted.error().text;
        EXPECT_EQ(snapshot(dir.path() / "out"), (Tree{{"f", {false, 0644, *c.content}}}));
    }
}

// Entries read whole of every length up to the longest, one after another at several thread
// counts, so that the rooms of earlier ones serve later ones of other lengths: each comes back
// with its own content, and the one just past the longest is streamed beside them.
TEST(StoredData, EntriesOfEveryLengthReadWholeComeBackWhole) {
    const std::vector<std::size_t> lengths = {100,     200'000,   262'000,  263'000,
                                              600'000, 1'040'000, 1'050'000};
    std::mt19937 rng(7);
    Tree expected;
    StreamBuilder stream(static_cast<std::uint32_t>(3 * lengths.size()));
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            std::string content(lengths[(i + round) % lengths.size()], '\0');
            for (char& c : content) {
                c = static_cast<char>(rng());
            }
            const std::string name = "f" + std::to_string(round) + "-" + std::to_string(i);
            stream.file(name, content);
            expected[name] = {false, 0644, std::move(content)};
        }
    }
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        ScratchDir dir;
        SpanReader reader(stream.bytes);
        auto extracted =
            extract_archive_with_limits(reader, dir.path() / "out", kDefaultExtractLimits, threads);
        ASSERT_TRUE(extracted.has_value()) << extracted.error().text;
        EXPECT_EQ(snapshot(dir.path() / "out"), expected);
    }
}

// ---- entries that may be one file ----

// Serves a stream and, when the first byte at `watch` is asked for, calls `at_watch` once.
class WatchingReader final : public ByteReader {
  public:
    WatchingReader(std::span<const std::uint8_t> data, std::size_t watch,
                   std::function<void()> at_watch)
        : data_(data), watch_(watch), at_watch_(std::move(at_watch)) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), data_.size() - at_);
        if (n == 0) {
            return 0;
        }
        reach(at_ + n);
        std::memcpy(out.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::expected<std::span<const std::uint8_t>, IoError> lend() override {
        reach(data_.size());
        return data_.subspan(at_);
    }
    void advance(std::size_t n) override { at_ += n; }

  private:
    void reach(std::size_t end) {
        if (at_watch_ && end > watch_) {
            std::exchange(at_watch_, nullptr)();
        }
    }
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    const std::size_t watch_;
    std::function<void()> at_watch_;
};

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An entry that may be one file with an earlier one still being written waits for it: when
// its data is read, the earlier file is complete on disk. The earlier entries are few and
// small, so without the wait they would still be gathered, not written. Orders where the
// earlier key comes into flight after a longer key with it above was found clean included.
TEST(KeysInFlight, EntryThatMayBeOneFileWithOneInFlightWaitsForIt) {
    struct Entry {
        std::string name;
        const char* content;  // none for a folder
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;  // the last one waits
        std::string earlier;         // for this one, complete on disk when it does
        const char* earlier_content;
    };
    std::vector<Entry> chain;
    std::string deep;
    for (int level = 0; level < 8; ++level) {
        deep += level == 0 ? "c" : "/c";
        chain.push_back({deep, nullptr});
        chain.push_back({deep + "/f", "level"});
    }
    chain.push_back({"c/c/c/f", "again"});
    const Case cases[] = {
        {"the same name twice", {{"d/f", "one"}, {"d/f", "two"}}, "d/f", "one"},
        {"names of one case class", {{"d/f", "one"}, {"D/F", "two"}}, "d/f", "one"},
        {"a trailing dot", {{"n.", "one"}, {"n", "two"}}, "n.", "one"},
        {"a file where a folder of the same key is entered",
         {{"x", "one"}, {"X/y", "two"}},
         "x",
         "one"},
        {"a file in flight below a folder found clean",
         {{"a/b/c", nullptr}, {"A/b", "one"}, {"a/B/x", "two"}},
         "A/b",
         "one"},
        {"a file in flight above the key found clean",
         {{"p/q", "one"}, {"p/r/s", "s"}, {"P/Q", "two"}},
         "p/q",
         "one"},
        {"a file again in the middle of a chain", chain, "c/c/c/f", "level"},
        {"names below a folder entry, one with a trailing dot",
         {{"e", nullptr}, {"e/x.", "one"}, {"E/X", "two"}},
         "e/x.",
         "one"},
        {"names below a folder entry, the later one with a trailing dot",
         {{"e", nullptr}, {"E/x", "one"}, {"e/X.", "two"}},
         "E/x",
         "one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamBuilder stream(static_cast<std::uint32_t>(c.entries.size()));
        for (const Entry& e : c.entries) {
            if (e.content == nullptr) {
                stream.folder(e.name);
            } else {
                stream.file(e.name, e.content);
            }
        }
        // The last entry's data: its header is the end of the stream but for its data.
        const Entry& last = c.entries.back();
        const std::size_t data_length =
            compress_bytes(
                {reinterpret_cast<const std::uint8_t*>(last.content), std::strlen(last.content)})
                ->size();
        ScratchDir dir;
        const fs::path dest = dir.path() / "out";
        std::optional<std::string> seen;
        WatchingReader reader(stream.bytes, stream.bytes.size() - data_length,
                              [&] { seen = content_of(dest / c.earlier); });
        auto extracted = extract_archive_with_limits(reader, dest, kDefaultExtractLimits, 2u);
        ASSERT_TRUE(extracted.has_value()) << extracted.error().text;
        EXPECT_EQ(seen, std::optional<std::string>(c.earlier_content));
        EXPECT_EQ(content_of(dest / last.name), last.content);
    }
}

// A name below the folder entry before it is judged from where that folder's name ends: what
// follows reads as it would in the whole name, a first "." or an empty component included.
TEST(RestoreNames, NameBelowTheLastFolderEntryReadsAsTheWholeName) {
    using namespace std::string_literals;
    struct Case {
        std::string folder;  // the entry before
        std::string name;    // a file's
        const char* path;    // where it goes; none: refused as unsafe
    };
    const Case cases[] = {
        {"d", "d/f", "d/f"},
        {"d", "d/./f", "d/f"},
        {"d", "d//f", "d/f"},
        {"d", "d/.f", "d/.f"},
        {"d", "d/x/./", "d/x"},
        {"d/", "d//f", "d/f"},
        {"d/./e", "d/./e/./f", "d/e/f"},
        {"d", "d/../f", nullptr},
        {"d", "d/x/..", nullptr},
        {"d", "d/f\0"s, nullptr},
        {"d", "dxy/f", "dxy/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        ScratchDir dir;
        const auto stream = StreamBuilder(2).folder(c.folder).file(c.name, "x").bytes;
        SpanReader reader(stream);
        auto extracted = extract_archive_with_limits(reader, dir.path(), kDefaultExtractLimits);
        if (c.path == nullptr) {
            ASSERT_FALSE(extracted.has_value());
            EXPECT_EQ(extracted.error().kind, ArchiveError::Kind::UnsafePath);
            EXPECT_EQ(extracted.error().text, c.name);
            continue;
        }
        ASSERT_TRUE(extracted.has_value()) << extracted.error().text;
        EXPECT_EQ(content_of(dir.path() / c.path), "x");
    }
}

// Into a temporary folder, which removes itself through descriptors, whatever the depth.
double seconds_to_extract(const std::vector<std::uint8_t>& stream) {
    ScratchDir dir;
    auto target = TempDir::create_in(dir.path());
    EXPECT_TRUE(target.has_value());
    SpanReader reader(stream);
    const auto start = std::chrono::steady_clock::now();
    auto extracted = extract_archive_into(reader, target->fd(), kDefaultExtractLimits);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(extracted.has_value());
    return seconds;
}

// A chain of nested folders, one small file in each, costs about what as many entries of a
// wide tree cost: every entry's work is its own name, not the path above it again. The bound
// is loose (the chain's names are longer, and the machine may be busy), but a cost that grows
// with the depth for each entry exceeds it many times over.
TEST(RestoreScale, DeepChainCostsAboutAsMuchAsAWideTreeOfAsManyEntries) {
    constexpr std::uint32_t kLevels = 3000;
    StreamBuilder chain(2 * kLevels);
    std::string path;
    for (std::uint32_t level = 0; level < kLevels; ++level) {
        path += level == 0 ? "c" : "/c";
        chain.folder(path).file(path + "/f", "small");
    }
    StreamBuilder wide(2 * kLevels);
    for (std::uint32_t folder = 0; folder < 2 * kLevels / 50; ++folder) {
        const std::string name = "w/d" + std::to_string(folder);
        wide.folder(name);
        for (int file = 0; file < 49; ++file) {
            wide.file(name + "/f" + std::to_string(file), "small");
        }
    }
    const double wide_seconds = seconds_to_extract(wide.bytes);
    const double chain_seconds = seconds_to_extract(chain.bytes);
    EXPECT_LT(chain_seconds, 40 * wide_seconds + 0.1)
        << "wide " << wide_seconds << " s, chain " << chain_seconds << " s";
}

}  // namespace
}  // namespace kestrune
