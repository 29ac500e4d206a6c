// The build's options: the restore's limits applied while writing, the progress hook and the
// stop it can ask for.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "container_support.h"
#include "test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::expected<void, ArchiveError> extract(const std::vector<std::uint8_t>& stream,
                                          const fs::path& dest, const ExtractLimits& limits) {
    SpanReader reader(stream);
    return extract_archive_with_limits(reader, dest, limits);
}

// A file of `size` bytes that reads as zeros and takes no room.
void write_sparse(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Whatever the limits, the build refuses exactly what the restore under the same limits would
// refuse, and names the limit and the item; what it writes restores.
TEST(BuildLimits, RefusedAsTheRestoreWouldRefuseAndNamed) {
    ScratchDir dir;
    const fs::path sel = dir.path() / "sel";
    fs::create_directories(sel);
    write_file(sel / "a.txt", std::string(600, 'a'));
    write_bytes(sel / "b.bin", pattern_bytes(3000, 1));  // stored: over 3000 bytes compressed
    write_file(sel / "c.txt", std::string(600, 'c'));
    const fs::path big = dir.path() / "big.bin";
    write_bytes(big, pattern_bytes((3 << 20) + 10, 2));  // compressed in blocks
    const fs::path sparse = dir.path() / "sparse";
    write_sparse(sparse, 64 << 20);

    auto with = [](auto set) {
        ExtractLimits limits = kDefaultExtractLimits;
        set(limits);
        return limits;
    };
    struct Case {
        const char* what;
        std::vector<fs::path> inputs;
        ExtractLimits limits;
        std::optional<std::string> refusal;
        std::uint64_t most_written = ~std::uint64_t{0};  // when refused
    };
    const Case cases[] = {
        {"entries at the limit", {sel}, with([](auto& l) { l.max_entries = 4; }), std::nullopt},
        {"one entry too many",
         {sel},
         with([](auto& l) { l.max_entries = 3; }),
         "nombre d'entrées dépasse la limite autorisée à l'extraction (3) à partir de " +
             (sel / "c.txt").string()},
        {"total at the limit",
         {sel},
         with([](auto& l) { l.max_total_bytes = 4200; }),
         std::nullopt},
        {"total one byte short",
         {sel},
         with([](auto& l) { l.max_total_bytes = 4199; }),
         "taille totale dépasserait la limite autorisée à l'extraction (4199 octets) en ajoutant " +
             (sel / "c.txt").string()},
        {"a small file within the per-entry cap",
         {sel},
         with([](auto& l) { l.max_entry_compressed_bytes = 4000; }),
         std::nullopt},
        {"a small file over the per-entry cap",
         {sel},
         with([](auto& l) { l.max_entry_compressed_bytes = 2000; }),
         "taille compressée de " + (sel / "b.bin").string() +
             " dépasse la limite par entrée autorisée à l'extraction (2000 octets)"},
        {"a large file over the cap, as its blocks are written",
         {big},
         with([](auto& l) { l.max_entry_compressed_bytes = 2 << 20; }),
         "taille compressée de " + big.string() +
             " dépasse la limite par entrée autorisée à l'extraction (2097152 octets)",
         (2 << 20) + 64},
        {"a length that no stream can fit, before any of it is read",
         {sparse},
         with([](auto& l) { l.max_entry_compressed_bytes = 1000; }),
         "taille compressée de " + sparse.string() +
             " dépasse la limite par entrée autorisée à l'extraction (1000 octets)",
         4},
        {"a length past the total, before any of it is read",
         {sparse},
         with([](auto& l) { l.max_total_bytes = 1 << 20; }),
         "taille totale dépasserait la limite autorisée à l'extraction (1048576 octets) en "
         "ajoutant " +
             sparse.string(),
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VectorWriter limited;
        auto built = build_archive(c.inputs, limited, BuildOptions{.limits = c.limits});
        // The same selection built without the case's limits, as the restore would see it.
        VectorWriter unlimited;
        ASSERT_TRUE(build_archive(c.inputs, unlimited));
        ScratchDir out;
        auto restored = extract(unlimited.bytes, out.path() / "dest", c.limits);
        if (!c.refusal) {
            ASSERT_TRUE(built.has_value()) << built.error().text;
            EXPECT_TRUE(restored.has_value()) << restored.error().text;
            ScratchDir again;
            EXPECT_TRUE(extract(limited.bytes, again.path() / "dest", c.limits));
            continue;
        }
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind, ArchiveError::Kind::LimitExceeded);
        EXPECT_EQ(built.error().text, *c.refusal);
        EXPECT_LE(limited.bytes.size(), c.most_written);
        ASSERT_FALSE(restored.has_value());
        EXPECT_EQ(restored.error().kind, ArchiveError::Kind::LimitExceeded);
    }
}

struct HookCall {
    BuildProgress progress;
    std::thread::id thread;
};

// A hook as slow as the interval, so that every point where the build may report does.
struct SlowHook {
    std::vector<HookCall> calls;
    std::optional<std::size_t> stop_at;

    std::function<bool(const BuildProgress&)> fn() {
        return [this](const BuildProgress& progress) {
            calls.push_back({progress, std::this_thread::get_id()});
            std::this_thread::sleep_for(kBuildProgressInterval);
            return !stop_at || calls.size() - 1 < *stop_at;
        };
    }
};

// A large file among small ones: reported from the start, on the calling thread, block by
// block, never going back.
TEST(BuildProgress, ReportedOnTheCallingThreadAsTheBytesAreWritten) {
    ScratchDir dir;
    const fs::path sel = dir.path() / "sel";
    fs::create_directories(sel);
    constexpr std::size_t kBig = 6 << 20;
    write_bytes(sel / "big.bin", pattern_bytes(kBig, 3));
    for (int i = 0; i < 40; ++i) {
        write_file(sel / ("small" + std::to_string(i)), std::string(1024, 'a' + i % 26));
    }
    constexpr std::uint64_t kWhole = 42 * BuildProgress::kEntryWork + kBig + 40 * 1024;

    SlowHook hook;
    VectorWriter writer;
    ASSERT_TRUE(build_archive(std::vector<fs::path>{sel}, writer,
                              BuildOptions{.threads = 2, .progress = hook.fn()}));
    ASSERT_FALSE(hook.calls.empty());
    EXPECT_EQ(hook.calls.front().progress.work_done, 0u);
    std::set<std::uint64_t> inside;  // values short of the whole
    for (std::size_t i = 0; i < hook.calls.size(); ++i) {
        SCOPED_TRACE(i);
        const BuildProgress& now = hook.calls[i].progress;
        EXPECT_EQ(hook.calls[i].thread, std::this_thread::get_id());
        EXPECT_LE(now.work_done, now.work_seen);
        EXPECT_LE(now.work_seen, kWhole);
        if (now.walk_done) {
            EXPECT_EQ(now.work_seen, kWhole);
        }
        if (i > 0) {
            const BuildProgress& before = hook.calls[i - 1].progress;
            EXPECT_GE(now.work_done, before.work_done);
            EXPECT_GE(now.work_seen, before.work_seen);
        }
        if (now.work_done > 0 && now.work_done < kWhole) {
            inside.insert(now.work_done);
        }
    }
    // At least one for each block of the large file.
    EXPECT_GE(inside.size(), kBig >> 20);
}

// False from the hook stops the build at once, whether it is in a large file or among many
// small ones, and it is not called again.
TEST(BuildProgress, FalseStopsTheBuildAsCancelled) {
    ScratchDir dir;
    const fs::path big = dir.path() / "big.bin";
    write_bytes(big, pattern_bytes(24 << 20, 4));
    const fs::path tree = dir.path() / "tree";
    for (int d = 0; d < 20; ++d) {
        fs::create_directories(tree / std::to_string(d));
        for (int f = 0; f < 100; ++f) {
            write_file(tree / std::to_string(d) / std::to_string(f), std::to_string(d * f));
        }
    }
    struct Case {
        const char* what;
        fs::path input;
        std::size_t stop_at;
        std::uint64_t most_written;
    };
    const Case cases[] = {
        {"a large file, at the start", big, 0, 4},
        {"a large file, part-way", big, 3, 12 << 20},
        {"many small files, at the start", tree, 0, 4},
        {"many small files, part-way", tree, 2, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowHook hook;
        hook.stop_at = c.stop_at;
        VectorWriter writer;
        auto built = build_archive(std::vector<fs::path>{c.input}, writer,
                                   BuildOptions{.progress = hook.fn()});
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind, ArchiveError::Kind::Cancelled);
        EXPECT_EQ(hook.calls.size(), c.stop_at + 1);
        EXPECT_LE(writer.bytes.size(), c.most_written);
    }
}

}  // namespace
}  // namespace kestrune
