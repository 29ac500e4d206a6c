// Objects of a tree swapped by someone else between the walk's look at them and their opening.
// The swap runs inside the first open of a given name: open, openat and opendir are replaced
// for the whole process, so these tests have an executable of their own.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune::swap {
std::mutex mutex;
std::string name;
std::function<void()> action;

// Runs the armed action once, just before the first open of an object called `name`.
void before_open(const char* path) {
    std::function<void()> now;
    {
        std::lock_guard lock(mutex);
        const std::string_view text = path;
        const std::size_t slash = text.rfind('/');
        const std::string_view base =
            slash == std::string_view::npos ? text : text.substr(slash + 1);
        if (!action || base != name) {
            return;
        }
        now = std::exchange(action, nullptr);
    }
    now();
}

bool pending() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(action);
}

void arm(std::string object, std::function<void()> run) {
    std::lock_guard lock(mutex);
    name = std::move(object);
    action = std::move(run);
}
}  // namespace kestrune::swap

namespace {
mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static const auto real =
        reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    kestrune::swap::before_open(path);
    return real(path, flags, mode);
}

extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, ...)>(::dlsym(RTLD_NEXT, "openat"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    kestrune::swap::before_open(path);
    return real(dir_fd, path, flags, mode);
}

extern "C" DIR* opendir(const char* path) {
    static const auto real = reinterpret_cast<DIR* (*)(const char*)>(::dlsym(RTLD_NEXT, "opendir"));
    kestrune::swap::before_open(path);
    return real(path);
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::uint32_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

// Builds the archive; an archive that is still being built after a minute never ends (a device
// read to its end), and the process stops there.
std::expected<BuildResult, ArchiveError> build_within_a_minute(const std::vector<fs::path>& inputs,
                                                               VectorWriter& writer) {
    std::promise<std::expected<BuildResult, ArchiveError>> done;
    auto result = done.get_future();
    std::thread builder([&] { done.set_value(build_archive(inputs, writer)); });
    if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the archive never ends";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    builder.join();
    return result.get();
}

// A tree root/{d/inner, f}, and outside it a private file and a private folder.
struct Fixture {
    ScratchDir dir;
    fs::path root = dir.path() / "root";
    fs::path outside = dir.path() / "outside";

    Fixture() {
        fs::create_directories(root / "d");
        fs::create_directories(outside / "private");
        write_file(root / "d" / "inner", "inner");
        write_file(root / "f", "f");
        write_file(outside / "secret", "secret");
        write_file(outside / "private" / "key", "key");
        ::chmod((root / "d").c_str(), 0750);
        ::chmod((root / "d" / "inner").c_str(), 0640);
        ::chmod((root / "f").c_str(), 0600);
        ::chmod((outside / "private").c_str(), 0700);
    }

    // The archive of root without d or without f, as it is before any swap.
    std::vector<std::uint8_t> stream_without(std::string_view left_out) const {
        StreamBuilder stream(left_out == "d" ? 2 : 3);
        stream.folder("root", mode_of(root));
        if (left_out != "d") {
            stream.folder("root/d", mode_of(root / "d"))
                .file("root/d/inner", "inner", mode_of(root / "d" / "inner"));
        }
        if (left_out != "f") {
            stream.file("root/f", "f", mode_of(root / "f"));
        }
        return stream.bytes;
    }

    // Moves `object` out of the way and puts a link to `target` at its name.
    void replace_by_link(const fs::path& object, const fs::path& target) const {
        fs::rename(object, dir.path() / "moved");
        fs::create_symlink(target, object);
    }
};

// What is opened is the object the walk saw, or it is skipped with the walk's warning for a
// link or a vanished entry; nothing from outside the tree reaches the archive.
TEST(WalkSwap, ObjectReplacedAfterTheWalkSawItIsNeverStored) {
    const std::string link = "lien symbolique ignoré (non suivi)";
    const std::string vanished = "inaccessible : No such file or directory (os error 2)";
    struct Case {
        const char* label;
        const char* swapped;  // in root
        bool chosen;          // the swapped object is the input itself, not root
        std::function<void(const Fixture&)> swap;
        const std::string& warning;
    };
    const Case cases[] = {
        {"file replaced by a link to a private file", "f", false,
         [](const Fixture& t) { t.replace_by_link(t.root / "f", t.outside / "secret"); }, link},
        {"file replaced by a link to a device without end", "f", false,
         [](const Fixture& t) { t.replace_by_link(t.root / "f", "/dev/zero"); }, link},
        {"file replaced by a hard link to a private file", "f", false,
         [](const Fixture& t) {
             fs::remove(t.root / "f");
             fs::create_hard_link(t.outside / "secret", t.root / "f");
         },
         vanished},
        {"folder replaced by a link to a private folder", "d", false,
         [](const Fixture& t) { t.replace_by_link(t.root / "d", t.outside / "private"); }, link},
        {"folder replaced by another folder", "d", false,
         [](const Fixture& t) {
             fs::rename(t.root / "d", t.dir.path() / "moved");
             fs::rename(t.outside / "private", t.root / "d");
         },
         vanished},
        {"chosen file replaced by a link", "f", true,
         [](const Fixture& t) { t.replace_by_link(t.root / "f", t.outside / "secret"); }, link},
        {"chosen folder replaced by a link", "d", true,
         [](const Fixture& t) { t.replace_by_link(t.root / "d", t.outside / "private"); }, link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Fixture tree;
        const fs::path swapped = tree.root / c.swapped;
        const auto expected = c.chosen ? StreamBuilder(0).bytes : tree.stream_without(c.swapped);
        swap::arm(c.swapped, [&] { c.swap(tree); });
        VectorWriter writer;
        auto built = build_within_a_minute({c.chosen ? swapped : tree.root}, writer);
        EXPECT_FALSE(swap::pending()) << "never swapped";
        swap::arm({}, nullptr);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->warnings, (std::vector<ArchiveWarning>{{swapped, c.warning}}));
        EXPECT_EQ(writer.bytes, expected);
    }
}

// A file's length when the walk saw it only tells how much work it is: the file is stored at
// the length it has when opened, across the block size either way, at any number of threads.
TEST(WalkSwap, FileResizedBeforeItsOpeningIsStoredAtItsNewLength) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    struct Case {
        const char* label;
        std::size_t walked, opened;
    };
    const Case cases[] = {
        {"small file grown past a block", 100, 3 * kBlock + 5},
        {"large file shrunk under a block", 3 * kBlock + 5, 100},
        {"large file grown by blocks", kBlock + 1, 4 * kBlock},
        {"large file shrunk by blocks", 4 * kBlock, 2 * kBlock + 3},
    };
    std::string text;
    for (std::size_t i = 0; text.size() < 4 * kBlock; ++i)
        text += "ligne " + std::to_string(i * 7919 % 100003) + "\n";
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(testing::Message() << c.label << ", threads " << threads);
            ScratchDir dir;
            const fs::path root = dir.path() / "root";
            fs::create_directories(root);
            write_file(root / "a", "before");
            write_file(root / "f", text.substr(1, c.walked));
            write_file(root / "g", text.substr(2, 3000));
            swap::arm("f", [&] { write_file(root / "f", text.substr(0, c.opened)); });
            VectorWriter writer;
            auto built = build_archive(std::vector<fs::path>{root}, writer,
                                       BuildOptions{.threads = threads});
            EXPECT_FALSE(swap::pending()) << "never resized";
            swap::arm({}, nullptr);
            ASSERT_TRUE(built.has_value());
            VectorWriter unchanged;
            ASSERT_TRUE(
                build_archive(std::vector<fs::path>{root}, unchanged, BuildOptions{.threads = 1}));
            EXPECT_EQ(writer.bytes, unchanged.bytes);
        }
    }
}

}  // namespace
}  // namespace kestrune
