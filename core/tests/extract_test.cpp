// Restoring into an existing destination, as the user sees it when it is refused.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kdf.h"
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

}  // namespace
}  // namespace kestrune
