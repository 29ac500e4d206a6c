// Running out of memory ends a job with an I/O error and the usual cleanup, on whatever thread
// the allocation failed. This binary's operator new fails on request.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "container_support.h"
#include "pipeline.h"
#include "test_support.h"

// The replacements below pair malloc with free; the compiler cannot see that they replace the
// global pair and warns at every inlined new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Allocations of at least this many bytes fail while it is not 0.
std::atomic<std::size_t> g_fail_from{0};
}  // namespace

namespace {

void* allocate(std::size_t size) {
    const std::size_t limit = g_fail_from.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Every unaligned form, so that no block crosses between this pair and the sanitizer's.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_or_null(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;

const SecretString kPassword("cheval correct agrafe batterie");

// Large allocations fail for the life of the object; the engine's small ones still succeed.
class LargeAllocationsFail {
  public:
    LargeAllocationsFail() { g_fail_from = 256 * 1024; }
    ~LargeAllocationsFail() { g_fail_from = 0; }
    LargeAllocationsFail(const LargeAllocationsFail&) = delete;
    LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

bool holds_only(const fs::path& folder, std::initializer_list<const char*> names) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        found.push_back(entry.path().filename());
    }
    std::ranges::sort(found);
    return found == std::vector<std::string>(names.begin(), names.end());
}

TEST(OutOfMemory, EveryJobEndsWithAnIoErrorAndLeavesNothing) {
    ScratchDir dir;
    std::string noise(3 * 1024 * 1024, '\0');
    std::mt19937 rng(11);
    for (char& c : noise) {
        c = static_cast<char>(rng());
    }
    write_file(dir.path() / "noise", noise);
    const fs::path container = dir.path() / "c.enc";
    const std::vector<fs::path> inputs{dir.path() / "noise"};
    ASSERT_TRUE(encrypt_paths_with_progress(inputs, container, kPassword, kFastKdf, nullptr));

    {
        SCOPED_TRACE("encrypting");
        std::expected<std::vector<ArchiveWarning>, PipelineError> result;
        {
            LargeAllocationsFail failing;
            result = encrypt_paths_with_progress(inputs, dir.path() / "again.enc", kPassword,
                                                 kFastKdf, nullptr);
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, PipelineError::Kind::Io);
        EXPECT_EQ(result.error().io.kind, IoErrorKind::OutOfMemory);
        EXPECT_TRUE(holds_only(dir.path(), {"c.enc", "noise"}));
    }
    {
        SCOPED_TRACE("decrypting");
        std::expected<void, PipelineError> result;
        {
            LargeAllocationsFail failing;
            result =
                decrypt_to_dir_with_progress(container, dir.path() / "out", kPassword, nullptr);
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, PipelineError::Kind::Format);
        EXPECT_EQ(result.error().format.kind, FormatError::Kind::Io);
        EXPECT_EQ(result.error().format.io.kind, IoErrorKind::OutOfMemory);
        EXPECT_TRUE(holds_only(dir.path(), {"c.enc", "noise"}));
    }
    {
        SCOPED_TRACE("decrypting to a file");
        std::expected<void, FormatError> result;
        {
            LargeAllocationsFail failing;
            result = decrypt_file_with_progress(container, dir.path() / "back", kPassword, nullptr);
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, FormatError::Kind::Io);
        EXPECT_EQ(result.error().io.kind, IoErrorKind::OutOfMemory);
        EXPECT_TRUE(holds_only(dir.path(), {"c.enc", "noise"}));
    }
}

}  // namespace
}  // namespace kestrune
