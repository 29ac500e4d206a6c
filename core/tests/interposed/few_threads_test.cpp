// A process that may start only a few threads more, or none (a thread limit reached, memory
// short): pthread_create fails in this whole process once its allowance is spent, so these tests
// have an executable of their own.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kdf.h"
#include "pipeline.h"
#include "test_support.h"
#include "tree_support.h"

namespace kestrune::few_threads {
// Threads that may still be started; negative: no limit.
std::atomic<int> allowance{-1};
}  // namespace kestrune::few_threads

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = kestrune::few_threads::allowance.load(); left >= 0;) {
        if (left == 0) {
            return EAGAIN;
        }
        if (kestrune::few_threads::allowance.compare_exchange_weak(left, left - 1)) {
            break;
        }
    }
    return real(thread, attr, start, arg);
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Whatever threads can be had, from none up to some of those a job asks for, both jobs run to
// the same tree: what cannot run on a thread of its own runs on the caller's.
TEST(FewThreads, JobsGiveTheSameTreeWithWhateverThreadsCanBeStarted) {
    const SecretString password("cheval correct agrafe batterie");
    ScratchDir dir;
    const fs::path source = dir.path() / "src";
    fs::create_directories(source / "sub");
    std::string large(5u << 20, '\0');
    std::mt19937 rng(3);
    for (char& c : large) {
        c = static_cast<char>('a' + rng() % 4);
    }
    write_file(source / "large.txt", large);
    for (int i = 0; i < 40; ++i) {
        write_file(source / "sub" / ("f" + std::to_string(i)), std::string(100 + i, 'x'));
    }
    for (const int threads : {0, 1, 3, 6}) {
        SCOPED_TRACE(threads);
        const fs::path container = dir.path() / ("src" + std::to_string(threads) + ".enc");
        const fs::path back = dir.path() / ("back" + std::to_string(threads));
        few_threads::allowance = threads;
        auto warnings = encrypt_paths_with_progress(std::vector<fs::path>{source}, container,
                                                    password, kFastKdf, {});
        few_threads::allowance = threads;
        auto restored = decrypt_to_dir_with_progress(container, back, password, {});
        few_threads::allowance = -1;
        ASSERT_TRUE(warnings.has_value()) << warnings.error().io.display();
        ASSERT_TRUE(restored.has_value()) << restored.error().io.display();
        EXPECT_EQ(snapshot(back / "src"), snapshot(source));
    }
}

}  // namespace
}  // namespace kestrune
