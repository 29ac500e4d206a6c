/*
 * Runs the encryption and decryption pipeline end to end on scratch folders and checks what each
 * job leaves behind. The `encrypt` and `decrypt` wrappers fix the password and key settings, and
 * by default pass a progress callback that never cancels. Most tests are driven by a table of
 * cases, with one `SCOPED_TRACE` per case. Each case runs a job, then compares `snapshot` trees
 * taken before and after and requires `leftovers` to be empty. Helpers run a job in a forked child
 * that is killed mid-run, or next to a thread that unblocks FIFO opens. State that a progress
 * callback captures by reference is read only after the job has returned.
 */
#include "pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "container_support.h"
#include "fast_kdf.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Kind = PipelineError::Kind;

// Both wrappers default to this password. Only the wrong-password test passes a different one.
const SecretString kPassword("cheval correct agrafe batterie");

// Progress callbacks return whether the job should go on, so this one never cancels.
bool keep_going(const ProgressUpdate&) {
    return true;
}

// Returns the skip warnings on success, so callers check `has_value()` and, where it matters, that
// the warnings are empty.
std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt(
    const std::vector<fs::path>& inputs, const fs::path& output,
    const ProgressFn& progress = keep_going) {
    return encrypt_paths_with_progress(inputs, output, kPassword, kFastKdf, progress);
}

// Thin wrapper so that tests only name the container, the destination and, when needed, a password
// or progress callback.
std::expected<void, PipelineError> decrypt(const fs::path& input, const fs::path& dest,
                                           const SecretString& password = kPassword,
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
    // Masking with 0777 keeps only the permission bits, so the container must be readable and
    // writable by its owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The destination does not exist yet. Success must create it and place `doc.txt` inside it,
    // not at the destination path itself.
    auto restored = decrypt(container, dir.path() / "restored");
    ASSERT_TRUE(restored.has_value());
    const Tree tree = snapshot(dir.path() / "restored");
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.at("doc.txt").content, "contenu");
    // Checks that the job's temporaries are gone from the scratch folder after a successful round
    // trip.
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Pipeline, DestinationIsCreatedFilledOrRefusedByTheRulesOfRename) {
    ScratchDir source;
    fs::create_directories(source.path() / "folder" / "inner");
    write_file(source.path() / "folder" / "inner" / "f", "f");
    write_file(source.path() / "note", "nouvelle note");
    // Files on both sides of the folder, in name and in creation order: whatever the listing
    // order, a file comes before the folder that clashes.
    write_file(source.path() / "a", "nouveau a");
    write_file(source.path() / "z", "nouveau z");
    const fs::path container = source.path() / "c.enc";
    ASSERT_TRUE(encrypt({source.path() / "a", source.path() / "folder", source.path() / "note",
                         source.path() / "z"},
                        container));

    // One destination situation per case, prepared on a fresh folder before the same container is
    // decrypted into it.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;  // given the destination
        int error;  // 0: restored; otherwise the refusal, which leaves the destination as it was
    };
    // Wraps a preparation: it first creates the destination holding old `a`, `note` and `z` files,
    // then runs `more`. On success, the checks below see the new contents, so these files are
    // replaced.
    auto holding = [](std::function<void(const fs::path&)> more) {
        return [more](const fs::path& d) {
            fs::create_directories(d);
            write_file(d / "a", "ancien a");
            write_file(d / "note", "ancienne");
            write_file(d / "z", "ancien z");
            more(d);
        };
    };
    // Each expected errno follows rename(2): a non-empty folder cannot be replaced (ENOTEMPTY), a
    // folder cannot replace a file or link (ENOTDIR), and a file cannot replace a folder (EISDIR).
    const Case cases[] = {
        {"does not exist", [](const fs::path&) {}, 0},
        {"exists empty", [](const fs::path& d) { fs::create_directories(d); }, 0},
        {"holds files of restored names and another entry",
         holding([](const fs::path& d) { write_file(d / "other", "reste"); }), 0},
        {"holds an empty folder of a restored name",
         [](const fs::path& d) { fs::create_directories(d / "folder"); }, 0},
        {"holds a non-empty folder of a restored name", holding([](const fs::path& d) {
             fs::create_directories(d / "folder");
             write_file(d / "folder" / "mine", "m");
         }),
         ENOTEMPTY},
        {"holds a file where a folder is restored",
         holding([](const fs::path& d) { write_file(d / "folder", "fichier"); }), ENOTDIR},
        {"holds a link where a folder is restored", holding([](const fs::path& d) {
             write_file(d / "elsewhere", "e");
             fs::create_symlink("elsewhere", d / "folder");
         }),
         ENOTDIR},
        {"holds a folder where a file is restored",
         [](const fs::path& d) {
             fs::create_directories(d / "a");
             write_file(d / "note", "ancienne");
             fs::create_directories(d / "z");
         },
         EISDIR},
        {"is a file", [](const fs::path& d) { write_file(d, "x"); }, ENOTDIR},
        {"has missing parents", [](const fs::path&) {}, 0},
    };
    // The container is shared, but each case gets its own ScratchDir, so no case sees what another
    // one left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        // This case is recognised by its label, so renaming the label would quietly give it an
        // ordinary destination.
        const fs::path dest = std::string(c.what) == "has missing parents"
                                  ? dir.path() / "a" / "b" / "dest"
                                  : dir.path() / "dest";
        c.prepare(dest);
        // The whole scratch folder is snapshotted, so a refusal must leave the old files and any
        // half-made folder exactly as they were.
        const Tree before = snapshot(dir.path());
        auto result = decrypt(container, dest);
        EXPECT_TRUE(leftovers(dir.path()).empty());
        EXPECT_TRUE(leftovers(source.path()).empty());
        if (c.error != 0) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, Kind::Io);
            EXPECT_EQ(result.error().io.os_error, c.error);
            EXPECT_EQ(snapshot(dir.path()), before);
            continue;
        }
        ASSERT_TRUE(result.has_value());
        Tree tree = snapshot(dest);
        EXPECT_EQ(tree.at("note").content, "nouvelle note");
        EXPECT_EQ(tree.at("a").content, "nouveau a");
        EXPECT_EQ(tree.at("folder/inner/f").content, "f");
        // The only case that adds `other` is recognised by the end of its label. Its entry must
        // survive the restore.
        const bool other = std::string(c.what).ends_with("another entry");
        if (other) {
            EXPECT_EQ(tree.at("other").content, "reste");
        }
        // Six entries: `a`, `note`, `z`, `folder`, `folder/inner` and `folder/inner/f`. The kept
        // `other` makes seven.
        EXPECT_EQ(tree.size(), other ? 7u : 6u);
    }
}

// A container that restores to nothing would pass for a copy of the items: refused, naming each
// item and why, with nothing placed (an older file at the output is kept). One item kept is
// enough for the success with its warnings.
TEST(Pipeline, InputsThatAreAllSkippedAreRefusedWithTheirReasons) {
    ScratchDir dir;
    write_file(dir.path() / "real", "r");
    fs::create_symlink(dir.path() / "real", dir.path() / "l1");
    fs::create_symlink(dir.path() / "real", dir.path() / "l2");
    write_file(dir.path() / "caf\xe9.txt", "c");
    const fs::path gone = dir.path() / "deleted.txt";
    // The expected warning is built from the same prefix constant and errno display as the code
    // under test, so only their combination is checked, not the wording.
    const std::string not_found =
        std::string(kWarnInaccessible) + IoError::from_errno(ENOENT).display();
    struct Case {
        const char* what;
        std::vector<fs::path> inputs;
        std::vector<ArchiveWarning> skipped;  // none: the success with these warnings
        bool refused = true;
    };
    const Case cases[] = {
        {"only links",
         {dir.path() / "l1", dir.path() / "l2"},
         {{dir.path() / "l1", std::string(kWarnSymlink)},
          {dir.path() / "l2", std::string(kWarnSymlink)}}},
        {"a name that is not UTF-8",
         {dir.path() / "caf\xe9.txt"},
         {{dir.path() / "caf\xe9.txt", std::string(kWarnNotUtf8)}}},
        {"an item deleted before the job", {gone}, {{gone, not_found}}},
        {"one of each",
         {dir.path() / "l1", dir.path() / "caf\xe9.txt", gone},
         {{dir.path() / "l1", std::string(kWarnSymlink)},
          {dir.path() / "caf\xe9.txt", std::string(kWarnNotUtf8)},
          {gone, not_found}}},
        {"a link beside a file that is kept",
         {dir.path() / "l1", dir.path() / "real"},
         {{dir.path() / "l1", std::string(kWarnSymlink)}},
         false},
    };
    const fs::path container = dir.path() / "links.enc";
    // The container path is refilled with "older" before every case, so a refusal can be shown to
    // keep the older file through the before/after snapshot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(container, "older");
        const Tree before = snapshot(dir.path());
        auto result = encrypt(c.inputs, container);
        if (!c.refused) {
            ASSERT_TRUE(result.has_value());
            // The kept case must succeed with exactly the link's warning and nothing more.
            // Restoring it then shows that `real` was stored.
            EXPECT_EQ(*result, c.skipped);
            ASSERT_TRUE(decrypt(container, dir.path() / "kept"));
            EXPECT_EQ(snapshot(dir.path() / "kept").at("real").content, "r");
            continue;
        }
        ASSERT_FALSE(result.has_value());
        // The refusal carries every skipped input with its reason, in input order, as listed in
        // `skipped`.
        EXPECT_EQ(result.error().kind, Kind::NothingStored);
        EXPECT_EQ(result.error().skipped, c.skipped);
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// An archive of no entry, as another writer may make it, restores to an empty folder.
TEST(Pipeline, AContainerOfNoEntryGivesAnEmptyDestination) {
    // `encrypt_file_with_progress` is used here so that the container holds these bytes rather
    // than an archive built by walking the inputs.
    ScratchDir dir;
    write_file(dir.path() / "real", "r");
    write_file(dir.path() / "empty-archive", std::string(4, '\0'));
    const fs::path container = dir.path() / "empty.enc";
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "empty-archive", container, kPassword,
                                           kFastKdf, keep_going));
    // The source bytes are removed, so the empty folder can only come from the container.
    fs::remove(dir.path() / "empty-archive");
    ASSERT_TRUE(decrypt(container, dir.path() / "out"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "out"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "out"));

    // No entry to move must not hide that the destination is not a folder.
    auto onto_file = decrypt(container, dir.path() / "real");
    ASSERT_FALSE(onto_file.has_value());
    EXPECT_EQ(onto_file.error().kind, Kind::Io);
    EXPECT_EQ(onto_file.error().io.os_error, ENOTDIR);
    EXPECT_EQ(snapshot(dir.path()).at("real").content, "r");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// An output that is one of the inputs, however its path is spelt, would replace that input
// with its own container.
TEST(Pipeline, AnOutputThatIsOneOfTheInputsIsRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    ScratchDir links;  // apart: the snapshots take every object for a file or a folder
    const fs::path note = dir.path() / "note.txt";
    const fs::path docs = dir.path() / "docs";
    write_file(note, "texte clair");
    fs::create_directories(docs);
    write_file(docs / "d", "d");
    const fs::path alias = links.path() / "alias";
    fs::create_directory_symlink(docs, alias);
    // A hard link is a second name for the same file, so the output check cannot rely on comparing
    // spellings of paths.
    fs::create_hard_link(note, dir.path() / "hard.txt");
    // Skipped by the walk, but the output would still replace what it points to.
    const fs::path to_note = links.path() / "to-note";
    fs::create_symlink(note, to_note);
    struct Case {
        const char* what;
        std::vector<fs::path> inputs;
        fs::path output;
        fs::path refused;  // the input named in the refusal
    };
    // `refused` is the input as it was given. For example, when the input is the link `to_note`,
    // the refusal names `to_note`, not `note`.
    const Case cases[] = {
        {"the same path", {note}, note, note},
        {"through dot components", {note}, docs / ".." / "." / "note.txt", note},
        {"through a linked folder", {docs / "d"}, alias / "d", docs / "d"},
        {"through a hard link", {note}, dir.path() / "hard.txt", note},
        {"one of several", {docs, note}, note, note},
        {"what a chosen link points to", {to_note}, note, to_note},
        {"a chosen folder", {note, docs}, alias / ".", docs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only `dir` is snapshotted. The links live in a separate folder, as its comment explains.
        const Tree before = snapshot(dir.path());
        auto result = encrypt(c.inputs, c.output);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::OutputIsInput);
        EXPECT_EQ(result.error().source, c.refused);
        EXPECT_EQ(snapshot(dir.path()), before);
    }

    // A link is replaced by the rename, not what it points to.
    fs::create_symlink(note, links.path() / "link.txt");
    // The output path is a symlink to `note`. Encryption must succeed, `note` must keep its text,
    // and `link.txt` must end up as a regular container file.
    ASSERT_TRUE(encrypt({note}, links.path() / "link.txt"));
    EXPECT_EQ(snapshot(dir.path()).at("note.txt").content, "texte clair");
    EXPECT_FALSE(fs::is_symlink(links.path() / "link.txt"));
}

// Restoring two top-level entries of one name would keep only one of them.
TEST(Pipeline, InputsOfTheSameNameAreRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    // Builds A and B with the same layout: `x.txt` and `Docs/<side>` in each, so every case pairs
    // two inputs with one name.
    for (const char* side : {"A", "B"}) {
        write_file(dir.path() / side / "x.txt", side);
        fs::create_directories(dir.path() / side / "Docs");
        write_file(dir.path() / side / "Docs" / side, side);
    }
    // Only A gets `X.txt`. It differs from `x.txt` in case alone and is used by the final success
    // check.
    write_file(dir.path() / "A" / "X.txt", "X");
    const fs::path a = dir.path() / "A";
    const fs::path b = dir.path() / "B";
    struct Case {
        const char* what;
        std::vector<fs::path> inputs;
        const char* name;
    };
    // The third case shows that a trailing separator does not hide a clash: `Docs/` still counts
    // as the name `Docs`, even with another input between the two.
    const Case cases[] = {
        {"two files", {a / "x.txt", b / "x.txt"}, "x.txt"},
        {"two folders", {a / "Docs", b / "Docs"}, "Docs"},
        {"apart, one spelt with a trailing separator",
         {a / "Docs/", a / "x.txt", b / "Docs"},
         "Docs"},
    };
    const fs::path output = dir.path() / "out.enc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tree before = snapshot(dir.path());
        auto result = encrypt(c.inputs, output);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::SameName);
        // `text` holds the clashing name itself.
        EXPECT_EQ(result.error().text, c.name);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // Names differ by their bytes.
    ASSERT_TRUE(encrypt({a / "x.txt", a / "X.txt"}, output));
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
    // The snapshot is taken before the container exists inside `chosen`. The restored tree
    // matching it shows that `self.enc` was not stored in its own archive.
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
    // Builds a callback that cancels only during the Chunks phase at chunk `index`, so every other
    // call lets the job continue.
    auto cancel_at = [](std::uint64_t index) {
        return [index](const ProgressUpdate& update) {
            return update.phase != ProgressPhase::Chunks || update.chunk_index != index;
        };
    };
    // Cancelling encryption at the first or second chunk must leave no container and no
    // temporaries.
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
    // One destination is absent and one already holds `keep`. A cancelled decryption must neither
    // create the first nor change the second, as the whole-folder snapshot shows.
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
    // The snapshot includes the container, so a failed decryption must leave it and everything
    // beside it unchanged.
    const Tree before = snapshot(dir.path());
    auto result = decrypt(container, dir.path() / "out", SecretString("mauvais mot de passe"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Format);
    EXPECT_EQ(result.error().format.kind, FormatError::Kind::WrongPassword);
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Decryption writes nothing beside the container.
TEST(Pipeline, ContainerInAFolderWithoutWritePermissionDecrypts) {
    SharedScratchDir dir;
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    write_file(dir.path() / "f", "f");
    const fs::path container = locked / "f.enc";
    ASSERT_TRUE(encrypt({dir.path() / "f"}, container));
    ::chmod(container.c_str(), 0644);
    ::chmod(locked.c_str(), 0555);
    const fs::path dest = dir.path() / "out";
    // The child reports 1 if decryption failed and 2 if the restored tree differs. No status at
    // all means the user switch itself was not possible, and the test is skipped.
    auto status = run_unprivileged([&] {
        if (!decrypt(container, dest)) {
            return 1;
        }
        const Tree expected{{"f", {false, 0644, "f"}}};
        return snapshot(dest) == expected ? 0 : 2;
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
        // The destination is created by the unprivileged user, so the read-only folder has to be
        // moved into a folder that already exists.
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

// Seeded, so each call with the same seed gives the same bytes. Each generator output is truncated
// to one char.
std::string random_text(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : text) {
        c = static_cast<char>(rng());
    }
    return text;
}

// Runs `call` on an object that would keep an open or a read waiting for a writer. If it still
// waits after a while, a writer comes and goes so that it ends all the same; returns whether it
// had to.
bool waited_for_a_writer(const fs::path& fifo, const std::function<void()>& call) {
    // `done` and `waited` are shared with the writer thread and only touched under `mutex`.
    // `waited` is read only after the join.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool waited = false;
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        // If `call` finishes within five seconds, the writer never opens the FIFO, so a false
        // return shows the call did not block.
        if (changed.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
            return;
        }
        waited = true;
        while (!changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
            // A non-blocking write open on a FIFO fails while no reader has it open. So the loop
            // keeps trying every 50 ms, and each short open lets a blocked reader go on and then
            // see end of file.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    // `call` runs on this thread, and `done` is set under the lock before notifying, so the
    // writer's predicate sees it.
    call();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    writer.join();
    return waited;
}

// A container is read only when it is a regular file: anything else fails at once as "not a
// container", and a plain input of a file encryption that is not a regular file is refused the
// way the system's copy calls refuse it.
TEST(Pipeline, ContainerThatIsNotARegularFileFailsAtOnce) {
    using FormatKind = FormatError::Kind;
    ScratchDir dir;
    const fs::path fifo = dir.path() / "fifo.enc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir.path() / "folder.enc";
    fs::create_directory(folder);
    struct Call {
        const char* label;
        std::function<std::optional<FormatError>(const fs::path&)> run;
    };
    // The three ways a container is read. Each returns the FormatError it failed with, or nothing.
    const Call calls[] = {
        {"opened as a container",
         [](const fs::path& input) -> std::optional<FormatError> {
             auto opened = OpenedContainer::open(input, kPassword);
             return opened ? std::nullopt : std::optional(opened.error());
         }},
        {"decrypted into a file",
         [&](const fs::path& input) -> std::optional<FormatError> {
             auto done = decrypt_file_with_progress(input, dir.path() / "out", kPassword, {});
             return done ? std::nullopt : std::optional(done.error());
         }},
        {"decrypted into a folder",
         [&](const fs::path& input) -> std::optional<FormatError> {
             auto done = decrypt(input, dir.path() / "dest");
             // A success, or a failure of another kind, is turned into a Cancelled error so that
             // the InvalidHeader comparison below fails.
             if (done || done.error().kind != Kind::Format) {
                 return FormatError::of(FormatKind::Cancelled);  // no container failure
             }
             return done.error().format;
         }},
    };
    struct Object {
        fs::path path;
        int input_error;  // of a file encryption reading it
    };
    // `input_error` is what encrypting the object as a plain input must give: EINVAL for the FIFO
    // and /dev/null, EISDIR for the folder.
    for (const Object& object :
         {Object{fifo, EINVAL}, Object{folder, EISDIR}, Object{"/dev/null", EINVAL}}) {
        SCOPED_TRACE(object.path);
        for (const Call& call : calls) {
            SCOPED_TRACE(call.label);
            std::optional<FormatError> failure;
            EXPECT_FALSE(waited_for_a_writer(fifo, [&] { failure = call.run(object.path); }));
            ASSERT_TRUE(failure.has_value());
            // Errors are compared by their displayed text.
            EXPECT_EQ(failure->display(), FormatError::of(FormatKind::InvalidHeader).display());
        }
        std::optional<std::expected<void, FormatError>> encrypted;
        EXPECT_FALSE(waited_for_a_writer(fifo, [&] {
            encrypted = encrypt_file_with_progress(object.path, dir.path() / "c.enc", kPassword,
                                                   kFastKdf, keep_going);
        }));
        ASSERT_FALSE(encrypted->has_value());
        EXPECT_EQ(encrypted->error().kind, FormatKind::Io);
        EXPECT_EQ(encrypted->error().io.os_error, object.input_error);
        // After every object, the scratch folder still holds only the FIFO and the folder, so no
        // output or temporary was created.
        EXPECT_EQ(dir.entry_count(), 2u);  // the FIFO and the folder, nothing else
    }
}

// The decrypted stream goes straight into the extractor: a damaged container is still reported
// as such when the archive inside fails first, and nothing reaches the destination unless every
// chunk was verified.
TEST(Pipeline, ContainerFailuresComeFirstAndNothingIsPlacedBeforeTheLastChunk) {
    ScratchDir dir;
    // A sealed chunk is 1048576 + 16 = 1048592 bytes, and the chunks follow the first 78 bytes.
    // The damage offsets below are built from these two numbers.
    constexpr std::uint64_t kSealedChunk = (1u << 20) + 16;
    constexpr std::uint64_t kFirstChunk = 78;
    const std::string payload = random_text(3 * 1024 * 1024 + 100, 3);
    write_file(dir.path() / "payload", payload);
    const fs::path good = dir.path() / "good.enc";
    ASSERT_TRUE(encrypt({dir.path() / "payload"}, good));
    // One entry whose kind byte is out of range, then noise: 4 chunks of container.
    std::string bad_archive("\0\0\0\1\0\1a\7", 8);
    // 8 + 3145728 bytes is just over 3 MiB, so the bad archive fills four chunks, like the 3 MiB +
    // 100 payload.
    bad_archive += random_text(3 * 1024 * 1024, 4);
    write_file(dir.path() / "bad-archive", bad_archive);
    const fs::path bad = dir.path() / "bad.enc";
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "bad-archive", bad, kPassword, kFastKdf,
                                           keep_going));

    enum class Damage {
        None,
        FlipInSecondChunk,
        FlipInLastChunk,
        CutAfterSecondChunk,
        Append,
        CancelAtLastChunk
    };
    struct Case {
        const char* what;
        const fs::path* container;
        Damage damage;
        std::optional<Kind> error;  // none: restored
        FormatError::Kind format = FormatError::Kind::Io;
        std::size_t progress_calls;
    };
    // The progress counts show how far each job got before its failure. A changed second chunk
    // stops after one call, and a cut after two. A bad archive is reported only after all four.
    // When the last chunk is also changed, the container error wins after three calls.
    const Case cases[] = {
        {"intact", &good, Damage::None, std::nullopt, {}, 4},
        {"changed chunk", &good, Damage::FlipInSecondChunk, Kind::Format,
         FormatError::Kind::Corrupted, 1},
        {"cut", &good, Damage::CutAfterSecondChunk, Kind::Format, FormatError::Kind::Truncated, 2},
        {"byte appended", &good, Damage::Append, Kind::Format, FormatError::Kind::Corrupted, 4},
        {"bad archive", &bad, Damage::None, Kind::InvalidArchive, {}, 4},
        {"bad archive, changed last chunk", &bad, Damage::FlipInLastChunk, Kind::Format,
         FormatError::Kind::Corrupted, 3},
        {"bad archive, cancelled at the last chunk", &bad, Damage::CancelAtLastChunk, Kind::Format,
         FormatError::Kind::Cancelled, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir work;
        const fs::path container = work.path() / "c.enc";
        fs::copy_file(*c.container, container);
        const auto size = fs::file_size(container);
        // XOR with 1 flips the lowest bit of one byte in place, through one stream opened for both
        // reading and writing.
        auto flip = [&](std::uint64_t offset) {
            std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(static_cast<std::streamoff>(offset));
            const char byte = static_cast<char>(f.get() ^ 1);
            f.seekp(static_cast<std::streamoff>(offset));
            f.put(byte);
        };
        switch (c.damage) {
            case Damage::FlipInSecondChunk:
                // Offset 78 + 1048592 + 10 = 1048680 is the tenth byte of the second sealed chunk.
                flip(kFirstChunk + kSealedChunk + 10);
                break;
            case Damage::FlipInLastChunk:
                flip(size - 1);
                break;
            case Damage::CutAfterSecondChunk:
                // 78 + 2 × 1048592 = 2097262 bytes, so the file now ends exactly after the second
                // chunk.
                fs::resize_file(container, kFirstChunk + 2 * kSealedChunk);
                break;
            case Damage::Append:
                std::ofstream(container, std::ios::app | std::ios::binary) << 'x';
                break;
            case Damage::None:
            case Damage::CancelAtLastChunk:
                break;
        }
        std::vector<ProgressUpdate> calls;
        const auto caller = std::this_thread::get_id();
        bool other_thread = false;
        // Records every update and notes any call from another thread. In the cancel case it
        // returns false at chunk 3, where 3 + 1 is no longer below 4.
        auto progress = [&](const ProgressUpdate& update) {
            calls.push_back(update);
            other_thread |= std::this_thread::get_id() != caller;
            return c.damage != Damage::CancelAtLastChunk || update.chunk_index + 1 < 4;
        };
        const fs::path dest = work.path() / "dest";
        auto result = decrypt(container, dest, kPassword, progress);
        EXPECT_FALSE(other_thread);
        EXPECT_EQ(calls.size(), c.progress_calls);
        // Indices must run 0, 1, 2… with no gap, and `bytes_done` must grow by 1 MiB per call,
        // capped at the total. With four calls, that gives 1, 2 and 3 MiB, then min(4 MiB, total).
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].chunk_index, i);
            EXPECT_EQ(calls[i].bytes_done,
                      std::min<std::uint64_t>((i + 1) << 20, calls[i].bytes_total));
        }
        EXPECT_TRUE(leftovers(work.path()).empty());
        if (!c.error) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(snapshot(dest).at("payload").content, payload);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, *c.error);
        if (*c.error == Kind::Format) {
            EXPECT_EQ(kind_name(result.error().format.kind), kind_name(c.format));
        }
        // No failure may create the destination. This includes the bad archive, whose four chunks
        // all passed before it was refused.
        EXPECT_FALSE(fs::exists(dest));
    }
}

// A destination that cannot be prepared is reported only once the rest of the container has
// been checked: a damaged or truncated container is reported as such.
TEST(Pipeline, ContainerFailuresComeBeforeADestinationThatCannotBeMade) {
    ScratchDir dir;
    constexpr std::uint64_t kSealedChunk = (1u << 20) + 16;
    constexpr std::uint64_t kFirstChunk = 78;
    write_file(dir.path() / "payload", random_text(3 * 1024 * 1024 + 100, 5));
    const fs::path good = dir.path() / "good.enc";
    ASSERT_TRUE(encrypt({dir.path() / "payload"}, good));

    enum class Damage { None, FlipInLastChunk, CutAfterSecondChunk };
    struct Case {
        const char* what;
        Damage damage;
        std::optional<FormatError::Kind> format;  // none: the destination's own error
    };
    const Case cases[] = {
        {"intact", Damage::None, std::nullopt},
        {"changed last chunk", Damage::FlipInLastChunk, FormatError::Kind::Corrupted},
        {"cut", Damage::CutAfterSecondChunk, FormatError::Kind::Truncated},
    };
    // Below a regular file: as the destination's parent, and as a folder above it.
    const char* const destinations[] = {"file/dest", "file/sub/dest"};
    for (const Case& c : cases) {
        for (const char* destination : destinations) {
            SCOPED_TRACE(std::string(c.what) + ", " + destination);
            ScratchDir work;
            const fs::path container = work.path() / "c.enc";
            fs::copy_file(good, container);
            if (c.damage == Damage::FlipInLastChunk) {
                std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
                // Seeking from the end flips the lowest bit of the last byte, so the damage is
                // found only at the final chunk.
                f.seekg(-1, std::ios::end);
                const char byte = static_cast<char>(f.get() ^ 1);
                f.seekp(-1, std::ios::end);
                f.put(byte);
            } else if (c.damage == Damage::CutAfterSecondChunk) {
                fs::resize_file(container, kFirstChunk + 2 * kSealedChunk);
            }
            write_file(work.path() / "file", "un fichier ordinaire");
            auto result = decrypt(container, work.path() / destination);
            ASSERT_FALSE(result.has_value());
            // With damage, the container error must be reported instead of the ENOTDIR the
            // destination would give.
            if (c.format) {
                ASSERT_EQ(result.error().kind, Kind::Format);
                EXPECT_EQ(kind_name(result.error().format.kind), kind_name(*c.format));
            } else {
                ASSERT_EQ(result.error().kind, Kind::Io);
                EXPECT_EQ(result.error().io.os_error, ENOTDIR);
            }
            EXPECT_TRUE(leftovers(work.path()).empty());
        }
    }
}

// While entries are written, nobody else may enter the extraction folder, whatever the mask; it
// gets its shared mode only as it becomes the destination.
TEST(Pipeline, ExtractionFolderStaysPrivateUntilItBecomesTheDestination) {
    ScratchDir dir;
    write_file(dir.path() / "f", random_text(2 * 1024 * 1024, 6));  // three chunks
    const fs::path container = dir.path() / "f.enc";
    ASSERT_TRUE(encrypt({dir.path() / "f"}, container));
    std::vector<mode_t> seen;
    // On each progress call, lists the scratch folder and records the permission bits of every
    // entry whose name starts with the extraction prefix.
    auto look = [&](const ProgressUpdate&) {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            struct stat st {};
            if (entry.path().filename().string().starts_with(".kestrune-extract-tmp-") &&
                ::stat(entry.path().c_str(), &st) == 0) {
                seen.push_back(st.st_mode & 07777);
            }
        }
        return true;
    };
    // With the mask cleared, any restriction on the extraction folder comes from the pipeline
    // itself. The old mask is restored right after the job.
    const mode_t mask = ::umask(0);
    auto result = decrypt(container, dir.path() / "dest", kPassword, look);
    ::umask(mask);
    ASSERT_TRUE(result.has_value());
    // Three records, all 0700, mean the extraction folder existed and was owner-only at each of
    // the three chunk calls.
    EXPECT_EQ(seen, std::vector<mode_t>(3, 0700));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "dest").c_str(), &st), 0);
    // With a zero mask, the destination gets mode 0777 once the extraction folder has become it.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// Runs `job` in a child process that is killed with SIGKILL when its progress reaches chunk `at`.
void run_killed_at(std::uint64_t at, const std::function<void(const ProgressFn&)>& job) {
    // The child kills itself with SIGKILL, so no cleanup of its own runs. `_exit` skips exit
    // handlers if the job returns first, and the parent then fails because the child was not
    // signalled.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        job([at](const ProgressUpdate& update) {
            if (update.chunk_index == at) {
                ::kill(::getpid(), SIGKILL);
            }
            return true;
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Whether any file under `folder` holds `needle`.
bool any_file_holds(const fs::path& folder, const std::string& needle) {
    // Reads every file under `folder` through `snapshot`, so it is kept off large source trees.
    for (const auto& [path, node] : snapshot(folder)) {
        if (node.content.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A killed encryption leaves nothing: the container has no name until it is verified. What a
// killed decryption leaves is removed by the next run in the same folder.
TEST(Pipeline, KilledRunsLeaveNoPlaintextArchiveAndTheNextRunCleansUp) {
    ScratchDir dir;
    const std::string noise = random_text(2 * 1024 * 1024, 8);  // stored as it is
    write_file(dir.path() / "noise", noise);
    // 64 random bytes from the middle of the noise. Finding them in any file under `out` would
    // mean readable archive data reached that folder.
    const std::string needle = noise.substr(100000, 64);
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const fs::path container = out / "c.enc";

    // Encryption is killed at its second chunk. No part of the plaintext and no temporary may
    // remain beside the output.
    run_killed_at(1, [&](const ProgressFn& progress) {
        encrypt({dir.path() / "noise"}, container, progress);
    });
    EXPECT_FALSE(any_file_holds(out, needle));
    EXPECT_TRUE(leftovers(out).empty());
    // A full run into the same folder then succeeds and leaves no temporaries either.
    ASSERT_TRUE(encrypt({dir.path() / "noise"}, container));
    EXPECT_TRUE(leftovers(out).empty());

    const fs::path restored = dir.path() / "restored";
    // Decryption is killed at its second chunk. It must leave nothing beside the container, but
    // its extraction folder stays under `restored` until the next run there removes it.
    run_killed_at(1, [&](const ProgressFn& progress) {
        decrypt(container, restored / "dest", kPassword, progress);
    });
    EXPECT_TRUE(leftovers(out).empty());
    EXPECT_FALSE(leftovers(restored).empty());  // the extraction folder
    ASSERT_TRUE(decrypt(container, restored / "dest"));
    EXPECT_TRUE(leftovers(restored).empty());
    EXPECT_EQ(snapshot(restored / "dest").at("noise").content, noise);
}

// A selection that the restore would refuse is refused before it is encrypted, with the limit
// and the item named, and nothing left. Past the total, the walk alone shows it: nothing is read.
TEST(Pipeline, ASelectionPastTheRestoreLimitsIsRefused) {
    ScratchDir dir;
    ScratchDir sources;  // apart: nothing reads it whole
    const fs::path huge = sources.path() / "huge.img";
    {
        // `ftruncate` grows the file to one byte past the limit without writing data, so the file
        // costs little disk space.
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDefaultExtractLimits.max_total_bytes + 1)),
                  0);
        ::close(fd);
    }
    write_file(sources.path() / "note.txt", "n");
    const fs::path container = dir.path() / "out.enc";
    // `note.txt` is listed first, so the limit is crossed when `huge` is added, and the refusal
    // names `huge`.
    auto result = encrypt({sources.path() / "note.txt", huge}, container);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::BeyondRestoreLimits);
    EXPECT_EQ(result.error().text,
              "taille totale dépasserait la limite autorisée à l'extraction (107374182400 octets) "
              "en ajoutant " +
                  huge.string());
    EXPECT_FALSE(fs::exists(container));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// One bar over the whole job: the build reports as it goes, then the chunks, never going back,
// and the whole is reached only by the last call, once the container is in place.
TEST(Pipeline, EncryptionProgressCoversTheBuildAndReachesTheWholeOnlyAtTheEnd) {
    ScratchDir dir;
    const fs::path sel = dir.path() / "sel";
    fs::create_directories(sel);
    // A 6 MiB file is expected to give six blocks and six chunks. The 30 small files add entries
    // of 700 repeated letters each.
    write_file(sel / "big.bin", random_text(6 << 20, 11));  // six blocks, six chunks
    for (int i = 0; i < 30; ++i) {
        write_file(sel / ("small" + std::to_string(i)), std::string(700, 'a' + i % 26));
    }
    const fs::path container = dir.path() / "sel.enc";
    std::vector<ProgressUpdate> calls;
    bool placed_early = false;
    // Records every update and notes whether the container already existed at any call before
    // Done. That must not happen, since the container may appear only at the end.
    auto progress = [&](const ProgressUpdate& update) {
        calls.push_back(update);
        if (update.phase == ProgressPhase::Archiving) {
            // As slow as the build's interval, so that each point where it may report does.
            std::this_thread::sleep_for(kBuildProgressInterval);
        }
        placed_early |= update.phase != ProgressPhase::Done && fs::exists(container);
        return true;
    };
    ASSERT_TRUE(encrypt({sel}, container, progress));
    ASSERT_GE(calls.size(), 3u);
    EXPECT_FALSE(placed_early);
    EXPECT_EQ(calls.back().phase, ProgressPhase::Done);
    EXPECT_EQ(calls.back().bytes_done, calls.back().bytes_total);
    std::size_t moving_in_build = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const ProgressUpdate& now = calls[i];
        // The total is fixed from the first call, so percentages from different phases share one
        // scale.
        EXPECT_EQ(now.bytes_total, calls.front().bytes_total);
        if (i + 1 < calls.size()) {
            EXPECT_NE(now.phase, ProgressPhase::Done);
            // Below 99.5 %: no percentage rounds up to 100 before the end.
            EXPECT_LT(now.bytes_done * 200, now.bytes_total * 199);
        }
        if (i == 0) {
            EXPECT_EQ(now.phase, ProgressPhase::Archiving);
            EXPECT_EQ(now.bytes_done, 0u);
            continue;
        }
        const ProgressUpdate& before = calls[i - 1];
        EXPECT_GE(now.bytes_done, before.bytes_done);
        // The build's calls all come first.
        EXPECT_TRUE(now.phase != ProgressPhase::Archiving || before.phase == now.phase);
        if (now.phase == ProgressPhase::Archiving && now.bytes_done > before.bytes_done) {
            ++moving_in_build;
        }
        if (now.phase == ProgressPhase::Chunks) {
            EXPECT_GT(now.chunk_count, 0u);
            EXPECT_LT(now.chunk_index, now.chunk_count);
        }
    }
    // At least six build calls must move the bar forward, so the build reports as it goes rather
    // than only at its start and end.
    EXPECT_GE(moving_in_build, 6u);
}

// "Annuler" at the first progress call stops the build itself, long before it would end, and
// leaves nothing, like a cancel at a chunk.
TEST(Pipeline, CancelDuringTheBuildEndsItSoonAndLeavesNothing) {
    ScratchDir sources;
    ScratchDir out;  // apart: looking for leftovers reads every file
    const fs::path input = sources.path() / "large.bin";
    // 128 MiB is large enough that a full encryption takes long compared with a cancel. Its time
    // sets the bound below.
    write_bytes(input, pattern_bytes(128 << 20, 12));
    const fs::path container = out.path() / "out.enc";
    using Clock = std::chrono::steady_clock;
    const auto full_start = Clock::now();
    ASSERT_TRUE(encrypt({input}, container));
    const auto full = Clock::now() - full_start;
    fs::remove(container);

    // A cancel's own cost is a few thread hand-offs, which a loaded machine stretches far more
    // than the whole job: the quickest of three tries is the one compared.
    auto quickest = Clock::duration::max();
    // Up to three cancelled runs. After the first, another runs only while the quickest so far is
    // not yet under a quarter of the full time.
    for (int attempt = 0; attempt < 3 && (attempt == 0 || quickest * 4 >= full); ++attempt) {
        std::size_t calls = 0;
        const auto start = Clock::now();
        // Cancels at the very first progress call. Exactly one call must be made, so nothing
        // reports after the cancel.
        auto cancelled = encrypt({input}, container, [&](const ProgressUpdate&) {
            ++calls;
            return false;
        });
        quickest = std::min(quickest, Clock::now() - start);
        ASSERT_FALSE(cancelled.has_value());
        EXPECT_EQ(cancelled.error().kind, Kind::Format);
        EXPECT_EQ(cancelled.error().format.kind, FormatError::Kind::Cancelled);
        EXPECT_EQ(calls, 1u);
        EXPECT_FALSE(fs::exists(container));
        EXPECT_TRUE(leftovers(out.path()).empty());
    }
    // The quickest cancelled run must take less than a quarter of the full encryption's time.
    EXPECT_LT(quickest * 4, full) << "cancelled after "
                                  << std::chrono::duration<double>(quickest).count() << " s of "
                                  << std::chrono::duration<double>(full).count() << " s";
}

}  // namespace
}  // namespace kestrune
