#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "secret.h"
#include "temporaries.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune {
namespace {

// A temporary object's name is its kind's prefix and 16 random characters; only its owner
// may use it. `mode` is the expected type and permission bits.
void expect_fresh_temporary(const std::filesystem::path& path, std::string_view prefix,
                            mode_t mode) {
    const std::string name = path.filename();
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_EQ(name.size(), prefix.size() + 16) << name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IFMT | 0777), mode) << name;
}

TEST(TempFile, IsPrivateUniqueAndRemovedUnlessPersisted) {
    ScratchDir dir;
    std::filesystem::path first_path;
    {
        auto first = TempFile::create_in(dir.path());
        ASSERT_TRUE(first.has_value());
        auto second = TempFile::create_in(dir.path());
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(first->path(), second->path());
        expect_fresh_temporary(first->path(), ".kestrune-tmp-", S_IFREG | 0600);
        first_path = first->path();
        ASSERT_TRUE(second->persist_as(dir.path() / "kept").has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(first_path));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "kept"));
    EXPECT_EQ(dir.entry_count(), 1u);
}

// Until it replaces its target, the file has no name anyone could open; dropped, it is gone.
TEST(TempFile, NameableFileHasNoNameUntilItReplacesItsTarget) {
    ScratchDir dir;
    write_file(dir.path() / "kept", "older content");
    {
        auto dropped = TempFile::create_nameable_in(dir.path());
        ASSERT_TRUE(dropped.has_value());
        if (!*dropped) {
            GTEST_SKIP() << "no unnamed files here";
        }
        ASSERT_TRUE(write_all((*dropped)->fd(), std::vector<std::uint8_t>{'x'}).has_value());
    }
    auto file = TempFile::create_nameable_in(dir.path());
    ASSERT_TRUE(file && *file);
    const std::string content = "newer content";
    ASSERT_TRUE(write_all((*file)->fd(),
                          {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})
                    .has_value());
    EXPECT_EQ(dir.entry_count(), 1u);
    EXPECT_TRUE((*file)->path().empty());
    ASSERT_TRUE((*file)->persist_as(dir.path() / "kept").has_value());
    EXPECT_EQ(as_string(read_bytes(dir.path() / "kept")), content);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.entry_count(), 1u);
}

// A stream laid out in runs with gaps: every byte lands at its place, whether it came in a
// small write, a large one or a patch, and wherever a write crosses from one run to the next.
TEST(FdWriter, PutsEveryByteAtItsPlaceInTheLayout) {
    const FileLayout layout{5, 7, 3};
    ScratchDir dir;
    const auto path = dir.path() / "laid-out";
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::vector<std::uint8_t> stream;
    FdWriter writer(fd.get(), layout);
    std::uint8_t next = 1;
    for (const std::size_t size : {1u, 6u, 10u, 300001u, 3u, 14u}) {
        std::vector<std::uint8_t> piece(size);
        for (auto& b : piece) {
            b = next = static_cast<std::uint8_t>(next * 5 + 1);
        }
        ASSERT_TRUE(writer.write(piece).has_value());
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    for (const auto& [offset, size] : {std::pair<std::size_t, std::size_t>{5, 9}, {300000, 20}}) {
        const std::vector<std::uint8_t> patch(size, 0xEE);
        ASSERT_TRUE(writer.overwrite(offset, patch).has_value());
        std::ranges::copy(patch, stream.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(writer.position(), stream.size());

    std::vector<std::uint8_t> expected(layout.file_offset(stream.size() - 1) + 1, 0);
    for (std::size_t p = 0; p < stream.size(); ++p) {
        expected[layout.file_offset(p)] = stream[p];
    }
    EXPECT_EQ(read_bytes(path), expected);
}

TEST(TempDir, IsPrivateUniqueAndKeptOnlyOnceReleased) {
    ScratchDir dir;
    std::filesystem::path dropped;
    std::filesystem::path kept;
    {
        auto first = TempDir::create_in(dir.path());
        ASSERT_TRUE(first.has_value());
        auto second = TempDir::create_in(dir.path());
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(first->path(), second->path());
        expect_fresh_temporary(first->path(), ".kestrune-extract-tmp-", S_IFDIR | 0700);
        dropped = first->path();
        kept = second->path();
        second->release();
    }
    EXPECT_FALSE(std::filesystem::exists(dropped));
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_EQ(dir.entry_count(), 1u);
}

TEST(TempDir, RemovesContentEvenWithoutWritePermission) {
    ScratchDir dir;
    {
        auto tmp = TempDir::create_in(dir.path());
        ASSERT_TRUE(tmp.has_value());
        const auto locked = tmp->path() / "locked";
        std::filesystem::create_directory(locked);
        write_file(locked / "f", "x");
        ::chmod(locked.c_str(), 0500);
    }
    EXPECT_EQ(dir.entry_count(), 0u);
}

// A name of `length` bytes ending in `i`: thousands of them fill several of a lister's batches.
std::string long_name(std::string_view stem, int i, std::size_t length = 60) {
    std::string name = std::string(stem) + std::to_string(i);
    name.insert(stem.size(), length - std::min(length, name.size()), '-');
    return name;
}

// Every entry comes once, with its type, across batches; "." and ".." never.
TEST(FolderLister, ListsEveryEntryOnceWithItsTypeAcrossBatches) {
    ScratchDir dir;
    std::map<std::string, unsigned char> expected;
    for (int i = 0; i < 3000; ++i) {
        expected[long_name("file", i)] = DT_REG;
        write_file(dir.path() / long_name("file", i), "");
    }
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_symlink("folder", dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    expected.insert({{"folder", DT_DIR}, {"link", DT_LNK}, {"fifo", DT_FIFO}});

    const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    FolderLister lister;
    std::map<std::string, unsigned char> listed;
    int batches = 0;
    for (;;) {
        auto batch = lister.next_batch(fd.get());
        ASSERT_TRUE(batch.has_value()) << batch.error().display();
        if (batch->empty()) {
            break;
        }
        ++batches;
        for (const FolderEntry entry : *batch) {
            EXPECT_EQ(entry.name.data()[entry.name.size()], '\0');
            EXPECT_TRUE(listed.emplace(entry.name, entry.type).second) << entry.name;
        }
    }
    EXPECT_GT(batches, 1);
    ASSERT_EQ(listed.size(), expected.size());
    for (const auto& [name, type] : expected) {
        ASSERT_TRUE(listed.contains(name)) << name;
        // A file system may not tell the type in its listing.
        if (listed[name] != DT_UNKNOWN) {
            EXPECT_EQ(listed[name], type) << name;
        }
    }
    // The end stays the end.
    auto after = lister.next_batch(fd.get());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
}

TEST(FolderLister, VisitStopsWhenAskedAndFailuresAreTheSystems) {
    ScratchDir dir;
    for (int i = 0; i < 10; ++i) {
        write_file(dir.path() / std::to_string(i), "");
    }
    const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FolderLister lister;
    int visits = 0;
    auto listed =
        for_each_folder_entry(lister, fd.get(), [&](const FolderEntry&) { return ++visits < 3; });
    EXPECT_TRUE(listed.has_value());
    EXPECT_EQ(visits, 3);

    const UniqueFd file(::open((dir.path() / "0").c_str(), O_RDONLY | O_CLOEXEC));
    auto refused =
        for_each_folder_entry(lister, file.get(), [](const FolderEntry&) { return true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_error, ENOTDIR);
}

// Removal lists a folder again after each folder it enters: with entries filling several
// batches and folders among them, nothing is left.
TEST(TempDir, RemovesAFolderOfManyEntriesWhole) {
    ScratchDir dir;
    {
        auto tmp = TempDir::create_in(dir.path());
        ASSERT_TRUE(tmp.has_value());
        for (int i = 0; i < 2000; ++i) {
            const auto path = tmp->path() / long_name("entry", i);
            if (i % 250 == 0) {
                std::filesystem::create_directory(path);
                write_file(path / long_name("inner", i), "x");
            } else {
                write_file(path, "x");
            }
        }
    }
    EXPECT_EQ(dir.entry_count(), 0u);
}

// A descriptor left open by a move or a reset would leak once per file of a large job.
TEST(UniqueFd, ClosesWhatItHeldOnResetMoveAndDestruction) {
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        UniqueFd first(a);
        UniqueFd second(b);
        first = std::move(second);
        EXPECT_FALSE(is_open(a));
        EXPECT_EQ(first.get(), b);
        EXPECT_FALSE(second);
    }
    EXPECT_FALSE(is_open(b));

    UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = kept.release();
    EXPECT_TRUE(is_open(raw));
    kept.reset(raw);
    EXPECT_TRUE(kept.close().has_value());
    EXPECT_FALSE(is_open(raw));
    EXPECT_TRUE(kept.close().has_value());  // closing nothing is no failure
}

TEST(IoError, DisplaysOsTextWithNumberOrOwnMessage) {
    EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_errno(ENOENT).kind, IoErrorKind::NotFound);
    EXPECT_EQ(IoError::from_errno(EACCES).kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(IoError::custom(IoErrorKind::Other, "texte").display(), "texte");
}

TEST(FolderOf, BarePathMeansCurrentFolder) {
    EXPECT_EQ(folder_of("out.enc"), std::filesystem::path("."));
    EXPECT_EQ(folder_of("/a/b.enc"), std::filesystem::path("/a"));
}

TEST(SecretString, KeepsValueAcrossCopiesAndMoves) {
    SecretString a("mot de passe assez long pour le tas");
    SecretString b = a;
    SecretString c = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), c.view());
    c.assign("court");
    EXPECT_EQ(c.view(), "court");
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only what a dead run of ours left is removed: objects named and typed like ours, owned by
// us, that no live owner (another process or this one) holds locked.
TEST(StaleTemporaries, OnlyUnlockedObjectsOfOursAreRemoved) {
    ScratchDir dir;
    namespace fs = std::filesystem;
    const std::string file_name = ".kestrune-tmp-AbCdEfGh01234567";
    const std::string folder_name = ".kestrune-extract-tmp-AbCdEfGh01234567";
    write_file(dir.path() / file_name, "plain");
    fs::create_directories(dir.path() / folder_name / "locked");
    write_file(dir.path() / folder_name / "locked" / "f", "plain");
    ::chmod((dir.path() / folder_name / "locked").c_str(), 0500);
    const std::vector<std::string> not_ours = {
        ".kestrune-tmp-short",
        ".kestrune-tmp-AbCdEfGh0123456!",
        ".kestrune-tmp-FolderNotAFile01",         // a folder under a file's name
        ".kestrune-extract-tmp-FileNotAFolder1",  // a file under a folder's name
        ".kestrune-tmp-LinkToSomething01",
        "other.txt",
    };
    write_file(dir.path() / not_ours[0], "x");
    write_file(dir.path() / not_ours[1], "x");
    fs::create_directory(dir.path() / not_ours[2]);
    write_file(dir.path() / not_ours[3], "x");
    fs::create_symlink(dir.path() / "other.txt", dir.path() / not_ours[4]);
    write_file(dir.path() / not_ours[5], "x");
    std::vector<std::string> kept = not_ours;
    if (::geteuid() == 0) {
        const std::string foreign = ".kestrune-tmp-SomebodyElse0123";
        write_file(dir.path() / foreign, "x");
        ASSERT_EQ(::chown((dir.path() / foreign).c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    // A live run in another process, killed later, and one in this process.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto file = TempFile::create_in(dir.path());
        auto folder = TempDir::create_in(dir.path());
        const char done = (file && folder) ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(answer, 'y');
    auto own_file = TempFile::create_in(dir.path());
    auto own_folder = TempDir::create_in(dir.path());
    ASSERT_TRUE(own_file && own_folder);
    const std::size_t live = 4;

    remove_stale_temporaries(dir.path());
    EXPECT_EQ(names_in(dir.path()).size(), kept.size() + live);
    EXPECT_FALSE(fs::exists(dir.path() / file_name));
    EXPECT_FALSE(fs::exists(dir.path() / folder_name));

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    remove_stale_temporaries(dir.path());
    EXPECT_TRUE(fs::exists(own_file->path()));
    EXPECT_TRUE(fs::exists(own_folder->path()));
    std::vector<std::string> expected = kept;
    expected.push_back(own_file->path().filename());
    expected.push_back(own_folder->path().filename());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
}

// A name that cannot be taken for a reason of its own is reported as that reason, not as the
// "File exists" of a name drawn too often: here the new object cannot be opened again (an
// unprivileged user under a file-creation mask of 0777).
TEST(TemporaryObjects, CreationFailureIsReportedAsItself) {
    SharedScratchDir dir;
    auto status = run_unprivileged([&] {
        const mode_t mask = ::umask(0777);
        auto file = TempFile::create_in(dir.path());
        auto folder = TempDir::create_in(dir.path());
        ::umask(mask);
        const auto denied = [](const auto& made) {
            return !made && made.error().os_error == EACCES;
        };
        if (!denied(file) || !denied(folder)) {
            return 1;
        }
        return std::filesystem::is_empty(dir.path()) ? 0 : 2;
    });
    if (!status) {
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    EXPECT_EQ(*status, 0);
}

// A chain of 0555 folders more than 4,200 bytes of path deep inside `top`, with a file at its
// bottom; made relative to descriptors, since no path to its bottom is short enough.
bool make_read_only_chain(const std::filesystem::path& top) {
    const std::string name(100, 'n');
    std::vector<UniqueFd> chain;
    chain.emplace_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < 43; ++depth) {
        if (!chain.back() || ::mkdirat(chain.back().get(), name.c_str(), 0700) != 0) {
            return false;
        }
        chain.emplace_back(
            ::openat(chain.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const UniqueFd file(
        ::openat(chain.back().get(), "plain.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file || ::write(file.get(), "plain", 5) != 5) {
        return false;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (::fchmod(chain[i].get(), 0555) != 0) {
            return false;
        }
    }
    return true;
}

// Both ways a temporary folder goes, its owner's removal and a later run's removal of a dead
// run's folder, take a tree that no path can name whole and whose folders its owner cannot
// write to; as an unprivileged user, so that permissions count.
TEST(TemporaryFolders, ReadOnlyTreePastThePathLengthLimitIsRemovedWhole) {
    struct Case {
        const char* label;
        std::function<bool(const std::filesystem::path&)> make_and_remove;
    };
    const Case cases[] = {
        {"the owner's removal",
         [](const std::filesystem::path& folder) {
             auto extraction = TempDir::create_in(folder);
             return extraction && make_read_only_chain(extraction->path());
         }},
        {"a dead run's folder",
         [](const std::filesystem::path& folder) {
             const auto stale = folder / ".kestrune-extract-tmp-AbCdEfGh01234567";
             if (::mkdir(stale.c_str(), 0700) != 0 || !make_read_only_chain(stale)) {
                 return false;
             }
             remove_stale_temporaries(folder);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SharedScratchDir dir;
        auto status = run_unprivileged([&] {
            if (!c.make_and_remove(dir.path())) {
                return 2;
            }
            return std::filesystem::is_empty(dir.path()) ? 0 : 1;
        });
        if (!status) {
            GTEST_SKIP() << "cannot switch to an unprivileged user";
        }
        EXPECT_EQ(*status, 0);
    }
}

}  // namespace
// Runs in a child: closing is final for the process that calls it.
TEST(LiveTemporaries, RemovedAtCloseAndRefusedAfterwards) {
    ScratchDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto file = TempFile::create_in(dir.path());
        auto folder = TempDir::create_in(dir.path());
        auto placed = TempFile::create_in(dir.path());
        if (!file || !folder || !placed || !placed->persist_as(dir.path() / "kept")) {
            ::_exit(2);
        }
        std::ofstream(folder->path() / "inside") << "plain";
        remove_live_temporaries();
        const bool refused = !TempFile::create_in(dir.path()) && !TempDir::create_in(dir.path());
        // The objects are leaked, as a worker that is never joined would leave them.
        new TempFile(std::move(*file));
        new TempDir(std::move(*folder));
        ::_exit(refused ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

}  // namespace kestrune
