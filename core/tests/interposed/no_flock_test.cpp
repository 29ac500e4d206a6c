// A file system that refuses locks (NFS without a lock manager, some FUSE systems): flock fails
// in this whole process, so these tests have an executable of their own.
#include <dlfcn.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kdf.h"
#include "io.h"
#include "pipeline.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune::no_flock {
std::atomic<int> refusal{0};
}  // namespace kestrune::no_flock

// Fails with `refusal` while it is set.
extern "C" int flock(int fd, int operation) {
    static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
    if (const int error = kestrune::no_flock::refusal.load(); error != 0) {
        errno = error;
        return -1;
    }
    return real(fd, operation);
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Temporaries live unlocked; since a later run cannot tell them from a dead run's, it leaves
// every one of them alone.
TEST(WithoutLocks, JobsRunAndNoTemporaryIsTakenForADeadRunsLeftover) {
    const SecretString password("cheval correct agrafe batterie");
    for (const int error : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(strerrordesc_np(error));
        ScratchDir dir;
        const fs::path source = dir.path() / "src";
        fs::create_directories(source / "sub");
        write_file(source / "a.txt", "alpha");
        write_file(source / "sub" / "b.txt", "beta");
        no_flock::refusal = error;

        const fs::path container = dir.path() / "src.enc";
        auto warnings = encrypt_paths_with_progress(std::vector<fs::path>{source}, container,
                                                    password, kFastKdf, {});
        ASSERT_TRUE(warnings.has_value()) << warnings.error().io.display();
        auto restored = decrypt_to_dir_with_progress(container, dir.path() / "back", password, {});
        ASSERT_TRUE(restored.has_value()) << restored.error().io.display();
        EXPECT_EQ(snapshot(dir.path() / "back" / "src"), snapshot(source));
        EXPECT_TRUE(leftovers(dir.path()).empty());

        auto file = TempFile::create_in(dir.path());
        auto folder = TempDir::create_in(dir.path());
        ASSERT_TRUE(file && folder);
        const fs::path dead_run = dir.path() / ".kestrune-tmp-AbCdEfGh01234567";
        write_file(dead_run, "plain");
        remove_stale_temporaries(dir.path());
        EXPECT_TRUE(fs::exists(file->path()));
        EXPECT_TRUE(fs::exists(folder->path()));
        EXPECT_TRUE(fs::exists(dead_run));
        no_flock::refusal = 0;
    }
}

}  // namespace
}  // namespace kestrune
