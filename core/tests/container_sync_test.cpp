// Encryption's output reaches the disk before its rename, and the rename before the job ends.
// This binary's fsync, linkat and rename log every call.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_support.h"
#include "format.h"
#include "pipeline.h"
#include "test_support.h"

namespace kestrune {
// Every fsync and rename of this process, logged while `logging` is set: the descriptor by the
// path it names. The calls go on to the C library's own functions.
namespace sync_log {
std::mutex mutex;
bool logging = false;
std::vector<std::string> calls;

void add(std::string call) {
    std::lock_guard lock(mutex);
    if (logging)
        calls.push_back(std::move(call));
}
}  // namespace sync_log

}  // namespace kestrune

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    std::error_code ec;
    kestrune::sync_log::add(
        "fsync " +
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
    return real(fd);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static const auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(
        ::dlsym(RTLD_NEXT, "linkat"));
    kestrune::sync_log::add(std::string("link ") + to);
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int rename(const char* from, const char* to) {
    static const auto real =
        reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    kestrune::sync_log::add(std::string("rename ") + from + " " + to);
    return real(from, to);
}

namespace kestrune {
namespace {

constexpr std::size_t kChunk = 1048576;
namespace fs = std::filesystem;

// The calls `job` makes, and whether it succeeded.
template <class Job>
std::vector<std::string> logged_calls(Job&& job) {
    {
        std::lock_guard lock(sync_log::mutex);
        sync_log::calls.clear();
        sync_log::logging = true;
    }
    const bool succeeded = job();
    std::lock_guard lock(sync_log::mutex);
    sync_log::logging = false;
    EXPECT_TRUE(succeeded);
    return sync_log::calls;
}

TEST(Container, OutputReachesTheDiskBeforeItsRenameAndTheRenameAfter) {
    ScratchDir dir;
    write_bytes(dir.path() / "plain", pattern_bytes(3 * kChunk, 8));
    write_file(dir.path() / "c.enc", "older container");
    const fs::path folder = fs::canonical(dir.path());
    const auto calls = logged_calls([&] {
        return encrypt_file_with_progress(dir.path() / "plain", folder / "c.enc",
                                          SecretString("pw"), kFastKdf, {})
            .has_value();
    });
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const std::string temp = calls[1].substr(7, calls[1].find(' ', 7) - 7);
    EXPECT_EQ(fs::path(temp).parent_path(), folder);
    EXPECT_EQ(calls[0], "fsync " + temp);
    EXPECT_EQ(calls[1], "rename " + temp + " " + (folder / "c.enc").string());
    EXPECT_EQ(calls[2], "fsync " + folder.string());
}

// The archive is sealed in the container's own file, which has no name until it is on the disk
// and verified: then it is linked under a temporary name, renamed into place, and the rename
// made durable.
TEST(Container, SealedInPlaceItIsNamedOnlyOnceOnTheDisk) {
    ScratchDir dir;
    write_bytes(dir.path() / "plain", pattern_bytes(3 * kChunk, 8));
    write_file(dir.path() / "c.enc", "older container");
    const fs::path folder = fs::canonical(dir.path());
    const auto calls = logged_calls([&] {
        return encrypt_paths_with_progress(std::vector<fs::path>{dir.path() / "plain"},
                                           folder / "c.enc", SecretString("pw"), kFastKdf, {})
            .has_value();
    });
    ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
    EXPECT_TRUE(calls[0].starts_with("fsync " + folder.string() + "/#")) << calls[0];
    EXPECT_TRUE(calls[0].ends_with(" (deleted)")) << calls[0];
    const std::string temp = calls[1].substr(5);
    EXPECT_EQ(fs::path(temp).parent_path(), folder);
    EXPECT_TRUE(fs::path(temp).filename().string().starts_with(".kestrune-tmp-"));
    EXPECT_EQ(calls[2], "rename " + temp + " " + (folder / "c.enc").string());
    EXPECT_EQ(calls[3], "fsync " + folder.string());
}

}  // namespace
}  // namespace kestrune
