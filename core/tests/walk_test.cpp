// The walk of the chosen folders: trees deeper than a path the system takes, how far the walk
// runs ahead of the writing, and how many folders it holds open.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "fast_kdf.h"
#include "internal/folder_listing.h"
#include "io.h"
#include "pipeline.h"
#include "test_support.h"
#include "walk_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Trees here are made, read and removed through descriptors: their paths are too long for the
// system's calls by path.
UniqueFd open_folder(int at, const std::string& name) {
    return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

UniqueFd make_folder(int at, const std::string& name) {
    EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << name;
    return open_folder(at, name);
}

void put_file(int at, const std::string& name, std::string_view content) {
    UniqueFd fd(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << name;
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
}

std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(::dup(fd));
    for (dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Every object below the folder `fd`, by path from it: "/" for a folder, its content for a file.
void read_tree(int fd, const std::string& prefix, std::map<std::string, std::string>& tree) {
    for (const std::string& name : names_in(fd)) {
        struct stat st {};
        ASSERT_EQ(::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        if (S_ISDIR(st.st_mode)) {
            tree[prefix + name] = "/";
            read_tree(open_folder(fd, name).get(), prefix + name + "/", tree);
            continue;
        }
        UniqueFd file(::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        std::string content(static_cast<std::size_t>(st.st_size), '\0');
        ASSERT_EQ(::pread(file.get(), content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        tree[prefix + name] = std::move(content);
    }
}

void remove_tree(int at, const std::string& name) {
    if (UniqueFd fd = open_folder(at, name)) {
        for (const std::string& child : names_in(fd.get())) {
            remove_tree(fd.get(), child);
        }
        ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
        return;
    }
    ::unlinkat(at, name.c_str(), 0);
}

// A scratch folder whose deep trees are removed by descriptor before it goes.
struct DeepScratch {
    ScratchDir dir;
    UniqueFd fd = open_folder(AT_FDCWD, dir.path().native());
    ~DeepScratch() {
        for (const std::string& name : names_in(fd.get())) {
            remove_tree(fd.get(), name);
        }
    }
};

std::string text_of(std::size_t size, unsigned seed) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += "ligne " + std::to_string((i * 7919 + seed) % 100003) + "\n";
    }
    text.resize(size);
    return text;
}

bool keep_going(const ProgressUpdate&) {
    return true;
}

// A chain of folders whose paths go past the system's 4,096 bytes, with files before and after
// each folder in name order and files of more than a block on the way down and at the bottom,
// comes back byte for byte.
TEST(DeepTree, PathsLongerThanTheSystemTakesAreEncryptedAndRestored) {
    struct Case {
        const char* label;
        std::size_t levels;
        std::size_t name_length;
    };
    const Case cases[] = {
        {"40 folders of 120 characters", 40, 120},
        {"150 folders of 40 characters, more than are held open", 150, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeepScratch scratch;
        const std::string folder_name = "d" + std::string(c.name_length - 1, 'x');
        {
            UniqueFd at = make_folder(scratch.fd.get(), "top");
            for (std::size_t level = 0; level < c.levels; ++level) {
                put_file(at.get(), "a", "avant " + std::to_string(level));
                put_file(at.get(), "z", "après " + std::to_string(level));
                if (level == c.levels / 2) {
                    put_file(at.get(), "m", text_of((3 << 20) / 2, 1));
                }
                at = make_folder(at.get(), folder_name);
            }
            put_file(at.get(), "fond", text_of((5 << 20) / 2, 2));
        }
        ASSERT_GT(c.levels * (c.name_length + 1), 4096u);
        const fs::path output = scratch.dir.path() / "top.enc";
        const SecretString password("cheval correct agrafe batterie");
        auto encrypted =
            encrypt_paths_with_progress(std::vector<fs::path>{scratch.dir.path() / "top"}, output,
                                        password, kFastKdf, keep_going);
        ASSERT_TRUE(encrypted.has_value()) << encrypted.error().io.display();
        EXPECT_TRUE(encrypted->empty());
        auto decrypted =
            decrypt_to_dir_with_progress(output, scratch.dir.path() / "out", password, keep_going);
        ASSERT_TRUE(decrypted.has_value()) << decrypted.error().io.display();

        std::map<std::string, std::string> original, restored;
        read_tree(open_folder(scratch.fd.get(), "top").get(), "", original);
        read_tree(open_folder(open_folder(scratch.fd.get(), "out").get(), "top").get(), "",
                  restored);
        EXPECT_EQ(original.size(), 3 * c.levels + 2);
        EXPECT_TRUE(original == restored);
    }
}

// Below the folders held open, the walk comes back up through each folder's "..": the entries
// after a folder's content and the warnings keep their order and their full paths.
TEST(DeepTree, WalkBelowTheFoldersHeldOpenKeepsItsOrderAndPaths) {
    constexpr std::size_t kLevels = 100;
    DeepScratch scratch;
    const std::string folder_name = "d" + std::string(59, 'y');
    const fs::path root = scratch.dir.path() / "root";
    std::vector<std::string> expected;
    std::vector<ArchiveWarning> expected_warnings;
    {
        UniqueFd at = make_folder(scratch.fd.get(), "root");
        std::string name = "root";
        std::string path = root.native();
        std::vector<std::string> after;  // the entries that come back up, deepest first
        for (std::size_t level = 0; level <= kLevels; ++level) {
            put_file(at.get(), "a", "a");
            ASSERT_EQ(::symlinkat("/etc", at.get(), "l"), 0);
            put_file(at.get(), "z", "z");
            expected.push_back(name + "/a|" + path + "/a");
            after.push_back(name + "/z|" + path + "/z");
            if (level == kLevels) {
                break;
            }
            at = make_folder(at.get(), folder_name);
            name += "/" + folder_name;
            path += "/" + folder_name;
            expected.push_back(name + "|" + path + "|folder");
        }
        for (auto it = after.rbegin(); it != after.rend(); ++it) {
            expected.push_back(*it);
            const std::string link_path = it->substr(it->find('|') + 1);
            expected_warnings.push_back({link_path.substr(0, link_path.size() - 1) + "l",
                                         "lien symbolique ignoré (non suivi)"});
        }
    }
    std::vector<ArchiveEntry> entries;
    std::vector<ArchiveWarning> warnings;
    auto walked = walk_dir(root, "root", entries, warnings);
    ASSERT_TRUE(walked.has_value()) << walked.error().io.display();
    std::vector<std::string> got;
    for (const ArchiveEntry& entry : entries) {
        got.push_back(entry.name + "|" + entry.source.native() + (entry.is_dir ? "|folder" : ""));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(warnings, expected_warnings);
}

// A writer that takes nothing until it is let go.
class HeldWriter final : public ByteWriter {
  public:
    std::expected<void, IoError> write(std::span<const std::uint8_t> data) override {
        gate_.wait();
        return inner.write(data);
    }
    std::expected<void, IoError> overwrite(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override {
        return inner.overwrite(offset, data);
    }
    std::uint64_t position() const override { return inner.position(); }
    void let_go() { release_.set_value(); }

    VectorWriter inner;

  private:
    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
};

// Waits until the watch `wd` of `inotify` reports an opening, or `patience` has passed.
bool opened_within(int inotify, int wd, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(inotify, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->wd == wd && (event->mask & IN_OPEN) != 0) {
                    return true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{inotify, POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
    }
}

// Folders named so that name order is number order.
fs::path numbered_folder(const fs::path& root, int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    return root / name;
}

// While the writing waits, the walk goes only so far ahead of it: it holds a bounded number of
// entries, not the whole tree.
TEST(WalkAhead, StopsWhileTheWriterWaits) {
    constexpr int kFolders = 300;
    constexpr int kFilesEach = 50;
    ScratchDir dir;
    const fs::path root = dir.path() / "root";
    auto folder = [&](int i) { return numbered_folder(root, i); };
    for (int i = 0; i < kFolders; ++i) {
        fs::create_directories(folder(i));
        for (int j = 0; j < kFilesEach; ++j) {
            write_file(folder(i) / std::to_string(j), "");
        }
    }
    fs::create_directory(root / "zz");
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(inotify);
    const int early = ::inotify_add_watch(inotify.get(), folder(40).c_str(), IN_OPEN);
    const int last = ::inotify_add_watch(inotify.get(), (root / "zz").c_str(), IN_OPEN);
    ASSERT_GE(early, 0);
    ASSERT_GE(last, 0);

    HeldWriter writer;
    auto built = std::async(std::launch::async, [&] {
        return build_archive(std::vector<fs::path>{root}, writer, BuildOptions{.threads = 2});
    });
    EXPECT_TRUE(opened_within(inotify.get(), early, std::chrono::minutes(1)));
    EXPECT_FALSE(opened_within(inotify.get(), last, std::chrono::milliseconds(500)))
        << "the walk reached the end of the tree while nothing was written";
    writer.let_go();
    auto result = built.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->entry_count, static_cast<std::uint32_t>(kFolders * (kFilesEach + 1) + 2));
}

// A writer that notes, when the first long piece of data reaches it, whether a file of the
// folder `wd` of `inotify` has been opened by then.
class WatchingWriter final : public ByteWriter {
  public:
    WatchingWriter(int inotify, int wd) : inotify_(inotify), wd_(wd) {}
    std::expected<void, IoError> write(std::span<const std::uint8_t> data) override {
        if (data.size() >= kLong && !long_seen) {
            long_seen = true;
            opened_before_long = file_opened();
        }
        return inner.write(data);
    }
    std::expected<void, IoError> overwrite(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override {
        return inner.overwrite(offset, data);
    }
    std::uint64_t position() const override { return inner.position(); }

    static constexpr std::size_t kLong = 64 * 1024;
    VectorWriter inner;
    bool long_seen = false;
    bool opened_before_long = false;

  private:
    // An opening of a named child: the folder's own opening for its listing has no name.
    bool file_opened() const {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(inotify_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->wd == wd_ && (event->mask & IN_OPEN) != 0 && event->len > 0) {
                    return true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

    int inotify_;
    int wd_;
};

// While the entry written next is still being compressed, the other workers go on with the
// small files after it, even past as many folders as the walk may hold ahead of the writing.
TEST(WalkAhead, WorkersGoOnWhileOneFileIsCompressed) {
    constexpr int kFolders = 200;
    ScratchDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root);
    // First in name order, just within one block: level 6 searches long chains of matches in
    // a text of four letters, some tens of milliseconds per MiB.
    std::string slow(1 << 20, 'a');
    std::mt19937 random(7);
    for (char& c : slow) {
        c = static_cast<char>('a' + random() % 4);
    }
    write_file(root / "0slow", slow);
    auto folder = [&](int i) { return numbered_folder(root, i); };
    for (int i = 0; i < kFolders; ++i) {
        fs::create_directories(folder(i));
        write_file(folder(i) / "x", "x");
    }
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(inotify);
    const int last = ::inotify_add_watch(inotify.get(), folder(kFolders - 1).c_str(), IN_OPEN);
    ASSERT_GE(last, 0);

    WatchingWriter writer(inotify.get(), last);
    auto result = build_archive(std::vector<fs::path>{root}, writer, BuildOptions{.threads = 2});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->entry_count, static_cast<std::uint32_t>(2 * kFolders + 2));
    ASSERT_TRUE(writer.long_seen);
    EXPECT_TRUE(writer.opened_before_long)
        << "the files after the one being compressed waited for it to be written";
}

// Reading a tree for the archive leaves the access times of its files and folders as they
// were, chosen inputs and objects below them alike, though the system would note a read of each.
TEST(WalkReads, LeaveAccessTimesAsTheyWere) {
    ScratchDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    write_file(root / "sub" / "inner.txt", text_of(5000, 1));
    write_file(root / "top.txt", "top");
    const fs::path chosen = dir.path() / "chosen.txt";
    write_file(chosen, text_of(3000, 2));
    const std::vector<fs::path> objects{root, root / "sub", root / "sub" / "inner.txt",
                                        root / "top.txt", chosen};
    // Read long before their last change: relatime notes the next read of each.
    const timespec long_ago[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
    for (const fs::path& object : objects) {
        ASSERT_EQ(::utimensat(AT_FDCWD, object.c_str(), long_ago, 0), 0) << object;
    }
    VectorWriter writer;
    auto built = build_archive(std::vector<fs::path>{root, chosen}, writer);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->entry_count, 5u);
    for (const fs::path& object : objects) {
        struct stat st {};
        ASSERT_EQ(::stat(object.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, long_ago[0].tv_sec) << object;
    }
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Files are opened from their folders' descriptors, but a chain of folders with a file each
// does not keep one descriptor per folder open while the writing waits.
TEST(WalkAhead, HoldsABoundedNumberOfFoldersOpen) {
    constexpr std::size_t kLevels = 600;
    ScratchDir dir;
    const fs::path at = dir.path() / "c";
    {
        UniqueFd fd = make_folder(AT_FDCWD, at.native());
        for (std::size_t level = 0; level < kLevels; ++level) {
            put_file(fd.get(), "f", std::to_string(level));
            fd = make_folder(fd.get(), "c");
        }
    }
    const std::size_t before = open_descriptors();
    HeldWriter writer;
    auto built = std::async(std::launch::async, [&] {
        return build_archive(std::vector<fs::path>{dir.path() / "c"}, writer,
                             BuildOptions{.threads = 2});
    });
    // Time for the walk to go as far as it may.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t held = open_descriptors() - before;
    writer.let_go();
    auto result = built.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->entry_count, 2 * kLevels + 1);
    EXPECT_LT(held, 400u);
}

// The listing threads take first the folder the walk reaches first: folders above come before
// those below, and at the first folder where two ways part, the earlier child first, whatever
// the depths below it.
TEST(WalkAhead, PlacesFollowTheWalkOrder) {
    using listing::place_below;
    using listing::PlaceRef;
    const PlaceRef first_input = place_below(nullptr, 0);
    const PlaceRef second_input = place_below(nullptr, 1);
    const PlaceRef a = place_below(first_input, 2);
    const PlaceRef a_deep = place_below(place_below(place_below(a, 7), 0), 5);
    const PlaceRef b = place_below(first_input, 3);
    const PlaceRef b_first = place_below(b, 0);
    const struct {
        const char* what;
        PlaceRef earlier;
        PlaceRef later;
    } cases[] = {
        {"a folder before its child", a, place_below(a, 0)},
        {"a folder before a folder far below it", first_input, a_deep},
        {"siblings by their index", a, b},
        {"below an earlier sibling, deeper, before a later one", a_deep, b},
        {"below an earlier sibling before below a later one", a_deep, b_first},
        {"the inputs in their order", a_deep, second_input},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(listing::walked_before(c.earlier.get(), c.later.get()));
        EXPECT_FALSE(listing::walked_before(c.later.get(), c.earlier.get()));
    }
    EXPECT_FALSE(listing::walked_before(a.get(), a.get()));
}

// A chain of folders far deeper than a thread's stack has frames lets go of its places.
TEST(WalkAhead, PlacesOfADeepChainAreFreed) {
    listing::PlaceRef place = listing::place_below(nullptr, 0);
    for (std::size_t level = 0; level < 1'000'000; ++level) {
        place = listing::place_below(place, 0);
    }
    EXPECT_EQ(place->depth, 1'000'000u);
    place.reset();
}

}  // namespace
}  // namespace kestrune
