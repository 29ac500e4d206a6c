// A system without /proc mounted (some containers and chroots): opening anything below /proc
// fails in this whole process, so these tests have an executable of their own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kdf.h"
#include "io.h"
#include "pipeline.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune::no_proc {
std::atomic<bool> hidden{false};

// Refuses by matching the text of the path against the "/proc" prefix, so a relative path passed
// to openat with a directory descriptor is passed on. A refusal sets errno to ENOENT, as a missing
// mount would.
bool refused(const char* path) {
    if (hidden.load() && path != nullptr && std::string_view(path).starts_with("/proc")) {
        errno = ENOENT;
        return true;
    }
    return false;
}
}  // namespace kestrune::no_proc

namespace {
template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The variadic mode is read only when the flags say one was passed. O_TMPFILE spans several bits,
// so it is tested by equality, not by a plain non-zero test. Otherwise 0 is forwarded, and the
// real call ignores it.
mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}
}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen");
    // A refused path gives nullptr with errno already set, as a failed fopen does.
    return kestrune::no_proc::refused(path) ? nullptr : next(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
    static const auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
    return kestrune::no_proc::refused(path) ? nullptr : next(path, mode);
}

extern "C" int open(const char* path, int flags, ...) {
    static const auto next = real<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    // A refused path gives -1 with errno set; any other path reaches the real open with the mode
    // that was read.
    return kestrune::no_proc::refused(path) ? -1 : next(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return kestrune::no_proc::refused(path) ? -1 : next(dir, path, flags, mode);
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Set only in the re-executed child, so the test tells its two runs apart.
constexpr const char* kChildMark = "KESTRUNE_NO_PROC_CHILD";

// The mask must be in place when the process starts, before any of its initialisers run: the
// test runs itself again under umask 077.
int run_self_under_mask_077(const char* filter) {
    const pid_t pid = ::fork();
    // The child sets the mask and the mark before exec, so the new image starts under 077. It is
    // reached through /proc/self/exe, which works because hidden is still false here. The child
    // exits with 127 if exec fails.
    if (pid == 0) {
        ::umask(077);
        ::setenv(kChildMark, "1", 1);
        const std::string arg = std::string("--gtest_filter=") + filter;
        ::execl("/proc/self/exe", "no_proc_child", arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Gives the child's exit status, or -1 if it did not exit normally; gtest exits with 0 only
    // when the filtered test passed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WithoutProc, RestoredTopFolderFollowsTheMaskTheProcessStartedWith) {
    if (std::getenv(kChildMark) == nullptr) {
        EXPECT_EQ(run_self_under_mask_077(
                      "WithoutProc.RestoredTopFolderFollowsTheMaskTheProcessStartedWith"),
                  0);
        return;
    }
    ScratchDir dir;
    const fs::path source = dir.path() / "src";
    fs::create_directories(source / "sub");
    write_file(source / "sub" / "a.txt", "alpha");
    const SecretString password("cheval correct agrafe batterie");
    const fs::path container = dir.path() / "src.enc";
    ASSERT_TRUE(encrypt_paths_with_progress(std::vector<fs::path>{source}, container, password,
                                            kFastKdf, {}));

    // /proc is hidden only around the mask query and the restore, so the encryption above runs
    // with it.
    no_proc::hidden = true;
    EXPECT_EQ(file_creation_mask(), 077u);
    const fs::path dest = dir.path() / "back";
    auto restored = decrypt_to_dir_with_progress(container, dest, password, {});
    no_proc::hidden = false;
    ASSERT_TRUE(restored.has_value()) << restored.error().io.display();
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The top folder gets 0777 with the 077 mask removed: 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(snapshot(dest / "src"), snapshot(source));
}

// Where /proc is there, a mask changed since the start is the one that counts.
TEST(WithoutProc, WithProcTheCurrentMaskCounts) {
    // umask returns the previous mask, which is put back afterwards so later tests see the mask
    // they started with.
    const mode_t before = ::umask(027);
    EXPECT_EQ(file_creation_mask(), 027u);
    ::umask(before);
}

}  // namespace
}  // namespace kestrune
