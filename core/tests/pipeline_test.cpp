#include "pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "fast_kdf.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Kind = PipelineError::Kind;

const SecretString kPassword("cheval correct agrafe batterie");

bool keep_going(const ProgressUpdate&) {
    return true;
}

// Objects named like the engine's temporaries, anywhere under `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& [path, node] : snapshot(folder)) {
        if (fs::path(path).filename().string().starts_with(".kestrune-")) {
            found.push_back(path);
        }
    }
    return found;
}

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt(
    const std::vector<fs::path>& inputs, const fs::path& output,
    const ProgressFn& progress = keep_going) {
    return encrypt_paths_with_progress(inputs, output, kPassword, kFastKdf, progress);
}

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt(
    const fs::path& input, const fs::path& dest, const SecretString& password = kPassword,
    const ProgressFn& progress = keep_going) {
    return decrypt_to_dir_with_progress(input, dest, password, progress);
}

TEST(Pipeline, SingleFileIsRestoredUnderItsOwnNameInsideTheDestination) {
    ScratchDir dir;
    write_file(dir.path() / "doc.txt", "contenu");
    const fs::path container = dir.path() / "doc.txt.enc";
    auto warnings = encrypt({dir.path() / "doc.txt"}, container);
    ASSERT_TRUE(warnings.has_value());
    EXPECT_TRUE(warnings->empty());
    struct stat st {};
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto restored = decrypt(container, dir.path() / "restored");
    ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(restored->empty());
    const Tree tree = snapshot(dir.path() / "restored");
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.at("doc.txt").content, "contenu");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Pipeline, DestinationIsCreatedFilledOrRefusedByTheRulesOfRename) {
    ScratchDir source;
    fs::create_directories(source.path() / "folder" / "inner");
    write_file(source.path() / "folder" / "inner" / "f", "f");
    write_file(source.path() / "note", "nouvelle note");
    const fs::path container = source.path() / "c.enc";
    ASSERT_TRUE(encrypt({source.path() / "folder", source.path() / "note"}, container));

    enum class Outcome { Restored, Io };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;  // given the destination
        Outcome outcome;
    };
    const Case cases[] = {
        {"does not exist", [](const fs::path&) {}, Outcome::Restored},
        {"exists empty", [](const fs::path& d) { fs::create_directories(d); }, Outcome::Restored},
        {"holds a file of a restored name and another entry",
         [](const fs::path& d) {
             fs::create_directories(d);
             write_file(d / "note", "ancienne");
             write_file(d / "other", "reste");
         },
         Outcome::Restored},
        {"holds an empty folder of a restored name",
         [](const fs::path& d) { fs::create_directories(d / "folder"); }, Outcome::Restored},
        {"holds a non-empty folder of a restored name",
         [](const fs::path& d) {
             fs::create_directories(d / "folder");
             write_file(d / "folder" / "mine", "m");
         },
         Outcome::Io},
        {"is a file", [](const fs::path& d) { write_file(d, "x"); }, Outcome::Io},
        {"has missing parents", [](const fs::path&) {}, Outcome::Restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path dest = std::string(c.what) == "has missing parents"
                                  ? dir.path() / "a" / "b" / "dest"
                                  : dir.path() / "dest";
        c.prepare(dest);
        const Tree before = fs::is_directory(dest) ? snapshot(dest) : Tree{};
        auto result = decrypt(container, dest);
        EXPECT_TRUE(leftovers(dir.path()).empty());
        EXPECT_TRUE(leftovers(source.path()).empty());
        if (c.outcome == Outcome::Io) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, Kind::Io);
            continue;
        }
        ASSERT_TRUE(result.has_value());
        Tree tree = snapshot(dest);
        EXPECT_EQ(tree.at("note").content, "nouvelle note");
        EXPECT_EQ(tree.at("folder/inner/f").content, "f");
        if (before.contains("other")) {
            EXPECT_EQ(tree.at("other").content, "reste");
        }
        EXPECT_EQ(tree.size(), before.contains("other") ? 5u : 4u);
    }
}

TEST(Pipeline, InputsThatAreAllSkippedGiveWarningsAndAnEmptyDestination) {
    ScratchDir dir;
    write_file(dir.path() / "real", "r");
    fs::create_symlink(dir.path() / "real", dir.path() / "l1");
    fs::create_symlink(dir.path() / "real", dir.path() / "l2");
    const fs::path container = dir.path() / "links.enc";
    auto warnings = encrypt({dir.path() / "l1", dir.path() / "l2"}, container);
    ASSERT_TRUE(warnings.has_value());
    ASSERT_EQ(warnings->size(), 2u);
    EXPECT_EQ((*warnings)[1],
              (ArchiveWarning{dir.path() / "l2", "lien symbolique ignoré (non suivi)"}));
    ASSERT_TRUE(decrypt(container, dir.path() / "out"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "out"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
}

TEST(Pipeline, OutputInsideAChosenFolderLeavesItsOwnTemporaryOut) {
    ScratchDir dir;
    const fs::path chosen = dir.path() / "chosen";
    fs::create_directories(chosen / "sub");
    // Several chunks of container, and a file that is compressed in blocks.
    std::string noise(3 * 1024 * 1024 + 7, '\0');
    std::mt19937 rng(5);
    for (char& c : noise)
        c = static_cast<char>(rng());
    write_file(chosen / "sub" / "noise", noise);
    write_file(chosen / "a", "a");
    const Tree original = snapshot(chosen);
    const fs::path container = chosen / "self.enc";
    ASSERT_TRUE(encrypt({chosen}, container));
    ASSERT_TRUE(decrypt(container, dir.path() / "out"));
    EXPECT_EQ(snapshot(dir.path() / "out" / "chosen"), original);
}

TEST(Pipeline, CancellationLeavesNoTemporaryAndAnUntouchedDestination) {
    ScratchDir dir;
    std::string big(2 * 1024 * 1024 + 100, 'z');
    std::mt19937 rng(9);
    for (char& c : big)
        c = static_cast<char>(rng());  // three chunks of container
    write_file(dir.path() / "big", big);
    const fs::path container = dir.path() / "big.enc";
    auto cancel_at = [](std::uint64_t index) {
        return [index](const ProgressUpdate& update) { return update.chunk_index != index; };
    };
    for (std::uint64_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        auto cancelled = encrypt({dir.path() / "big"}, container, cancel_at(index));
        ASSERT_FALSE(cancelled.has_value());
        EXPECT_EQ(cancelled.error().kind, Kind::Format);
        EXPECT_EQ(cancelled.error().format.kind, FormatError::Kind::Cancelled);
        EXPECT_FALSE(fs::exists(container));
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }

    ASSERT_TRUE(encrypt({dir.path() / "big"}, container));
    fs::create_directories(dir.path() / "existing");
    write_file(dir.path() / "existing" / "keep", "k");
    for (const fs::path& dest : {dir.path() / "absent", dir.path() / "existing"}) {
        SCOPED_TRACE(dest);
        const Tree before = snapshot(dir.path());
        auto cancelled = decrypt(container, dest, kPassword, cancel_at(1));
        ASSERT_FALSE(cancelled.has_value());
        EXPECT_EQ(cancelled.error().format.kind, FormatError::Kind::Cancelled);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(Pipeline, WrongPasswordLeavesNoTemporaryAndAnUntouchedDestination) {
    ScratchDir dir;
    write_file(dir.path() / "f", "secret");
    const fs::path container = dir.path() / "f.enc";
    ASSERT_TRUE(encrypt({dir.path() / "f"}, container));
    const Tree before = snapshot(dir.path());
    auto result = decrypt(container, dir.path() / "out", SecretString("mauvais mot de passe"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Format);
    EXPECT_EQ(result.error().format.kind, FormatError::Kind::WrongPassword);
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(Pipeline, ContainerInAFolderWithoutWritePermissionCannotBeDecrypted) {
    SharedScratchDir dir;
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    write_file(dir.path() / "f", "f");
    const fs::path container = locked / "f.enc";
    ASSERT_TRUE(encrypt({dir.path() / "f"}, container));
    ::chmod(container.c_str(), 0644);
    ::chmod(locked.c_str(), 0555);
    const fs::path dest = dir.path() / "out";
    auto status = run_unprivileged([&] {
        auto result = decrypt(container, dest);
        if (result || result.error().kind != Kind::Io ||
            result.error().io.kind != IoErrorKind::PermissionDenied) {
            return 1;
        }
        return fs::exists(dest) ? 2 : 0;
    });
    if (!status) {
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    EXPECT_EQ(*status, 0);
}

TEST(Pipeline, FolderWithoutWritePermissionMovesIntoAnExistingDestination) {
    SharedScratchDir dir;
    const fs::path ro = dir.path() / "src" / "ro";
    fs::create_directories(ro);
    write_file(ro / "f", "contenu");
    ::chmod(ro.c_str(), 0555);
    const fs::path container = dir.path() / "ro.enc";
    ASSERT_TRUE(encrypt({ro}, container));
    ::chmod(container.c_str(), 0644);
    const fs::path dest = dir.path() / "dest";
    auto status = run_unprivileged([&] {
        fs::create_directory(dest);
        if (!decrypt(container, dest))
            return 1;
        const Tree expected{{"ro", {true, 0555, ""}}, {"ro/f", {false, 0644, "contenu"}}};
        return snapshot(dest) == expected ? 0 : 2;
    });
    if (!status) {
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace kestrune
