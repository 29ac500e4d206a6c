// Restoring: into an existing destination, as the user sees it when it is refused, and at the
// cost of the entries restored, whatever the shape of the tree.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
