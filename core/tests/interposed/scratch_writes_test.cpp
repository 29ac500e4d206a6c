// Every byte the process writes to a file while it encrypts is looked at, and one sealed chunk
// can be damaged on its way to the file (write and pwrite are replaced for the whole process, so
// these tests have an executable of their own); a file system without unnamed files can be
// played.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "container_support.h"
#include "fast_kdf.h"
#include "format.h"
#include "io.h"
#include "pipeline.h"
#include "test_support.h"
#include "tree_support.h"
#include "unnamed_refusal.h"

namespace kestrune::scratch_writes {

std::atomic<bool> watching{false};

// 8-byte samples of the plaintext, one every kStride bytes: any run of the plaintext longer
// than kStride + 8 bytes holds one of them.
constexpr std::size_t kStride = 256;
std::mutex mutex;
std::unordered_set<std::uint64_t> samples;
std::uint64_t bytes_seen = 0;
std::uint64_t samples_seen = 0;

// The write that covers the file's byte `damaged_at` gets one bit of it flipped in the file.
constexpr std::size_t kSealedChunk = 1048576 + 16;
std::atomic<std::int64_t> damaged_at{-1};

void look_at(const void* data, std::size_t size) {
    if (!watching) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::lock_guard lock(mutex);
    bytes_seen += size;
    for (std::size_t i = 0; i + 8 <= size; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        if (samples.contains(word)) {
            ++samples_seen;
        }
    }
}

}  // namespace kestrune::scratch_writes

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
    const ssize_t n = real(fd, data, size);
    if (n > 0) {
        kestrune::scratch_writes::look_at(data, static_cast<std::size_t>(n));
    }
    return n;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(
        ::dlsym(RTLD_NEXT, "pwrite"));
    if (const std::int64_t at = kestrune::scratch_writes::damaged_at;
        at >= offset && at < offset + static_cast<std::int64_t>(size)) {
        std::vector<unsigned char> damaged(static_cast<const unsigned char*>(data),
                                           static_cast<const unsigned char*>(data) + size);
        damaged[static_cast<std::size_t>(at - offset)] ^= 0x10;
        return real(fd, damaged.data(), size, offset);
    }
    const ssize_t n = real(fd, data, size, offset);
    if (n > 0) {
        kestrune::scratch_writes::look_at(data, static_cast<std::size_t>(n));
    }
    return n;
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(
        ::dlsym(RTLD_NEXT, "pwrite64"));
    const ssize_t n = real(fd, data, size, offset);
    if (n > 0) {
        kestrune::scratch_writes::look_at(data, static_cast<std::size_t>(n));
    }
    return n;
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Incompressible content is stored as it is in the archive: were the archive written plain, its
// bytes would reach the file verbatim, on the way into the container and at chunk boundaries.
TEST(ScratchWrites, NoPlaintextReachesAFileWhileEncrypting) {
    ScratchDir dir;
    const fs::path source = dir.path() / "src";
    fs::create_directories(source / "sub");
    const std::vector<std::uint8_t> large = pattern_bytes(3 * 1048576 + 4321, 11);
    const std::vector<std::uint8_t> small = pattern_bytes(70000, 12);
    write_bytes(source / "large", large);
    write_bytes(source / "sub" / "small", small);
    {
        std::lock_guard lock(scratch_writes::mutex);
        for (const auto* content : {&large, &small}) {
            for (std::size_t i = 0; i + 8 <= content->size(); i += scratch_writes::kStride) {
                std::uint64_t word = 0;
                std::memcpy(&word, content->data() + i, 8);
                scratch_writes::samples.insert(word);
            }
        }
    }
    const SecretString password("cheval correct agrafe batterie");

    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "unnamed files refused" : "sealed in place");
        if (!refused) {
            auto probe = TempFile::create_nameable_in(dir.path());
            ASSERT_TRUE(probe.has_value());
            if (!*probe) {
                continue;  // no unnamed files here: only the other way can be seen
            }
        }
        const fs::path out = dir.path() / (refused ? "out-refused" : "out");
        fs::create_directory(out);
        {
            std::lock_guard lock(scratch_writes::mutex);
            scratch_writes::bytes_seen = 0;
            scratch_writes::samples_seen = 0;
        }
        interposed::unnamed_refused = refused;
        scratch_writes::watching = true;
        auto warnings =
            encrypt_paths_with_progress(std::vector<fs::path>{source}, out / "c.enc", password,
                                        kFastKdf, [](const ProgressUpdate&) { return true; });
        scratch_writes::watching = false;
        interposed::unnamed_refused = false;
        ASSERT_TRUE(warnings.has_value()) << warnings.error().io.display();
        {
            std::lock_guard lock(scratch_writes::mutex);
            // The archive and the container both went through the calls looked at: in place,
            // chunks begun once the key is derived are written once, as sealed.
            EXPECT_GE(scratch_writes::bytes_seen,
                      (refused ? 2 : 1) * (large.size() + small.size()));
            EXPECT_EQ(scratch_writes::samples_seen, 0u);
        }
        EXPECT_TRUE(leftovers(out).empty());

        const fs::path back = dir.path() / (refused ? "back-refused" : "back");
        auto restored = decrypt_to_dir_with_progress(out / "c.enc", back, password, {});
        ASSERT_TRUE(restored.has_value()) << restored.error().io.display();
        EXPECT_EQ(snapshot(back / "src"), snapshot(source));
    }
}

// Each chunk is read back and opened before its progress call: a chunk that did not reach the
// file as it was sealed stops the job before the progress passes it, and a cancel answered
// there is seen while the container is still being verified, not only while it is sealed.
TEST(ScratchWrites, AChunkIsReportedOnlyOnceReadBackFromTheFile) {
    ScratchDir dir;
    write_bytes(dir.path() / "plain", pattern_bytes(5 * 1048576 + 5, 13));
    const SecretString password("pw");
    struct Case {
        const char* name;
        bool whole_job;
    };
    for (const Case c : {Case{"file", false}, Case{"job", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir.path() / c.name;
        fs::create_directory(out);
        ProgressLog log;
        // The third chunk's tag, after the header and its tag: the chunk is written whole when
        // it is sealed, or only its tag is where the build wrote the rest as sealed.
        scratch_writes::damaged_at = 78 + 2 * scratch_writes::kSealedChunk + 1048576;
        std::optional<FormatError> failure;
        if (c.whole_job) {
            auto done = encrypt_paths_with_progress(std::vector<fs::path>{dir.path() / "plain"},
                                                    out / "c.enc", password, kFastKdf, log.fn());
            ASSERT_FALSE(done.has_value());
            failure = done.error().format;
        } else {
            auto done = encrypt_file_with_progress(dir.path() / "plain", out / "c.enc", password,
                                                   kFastKdf, log.fn());
            ASSERT_FALSE(done.has_value());
            failure = done.error();
        }
        scratch_writes::damaged_at = -1;
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, FormatError::Kind::Corrupted);
        // The build's own calls come before the chunks'.
        EXPECT_EQ(std::ranges::count(log.calls, ProgressPhase::Chunks, &ProgressUpdate::phase), 2);
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// The header is read back and checked like any chunk, with a key derived ahead of the sealing:
// a header that did not reach the file as it was written fails the job, whichever field the
// damage hits, and nothing is placed.
TEST(ScratchWrites, AHeaderThatDidNotReachTheFileAsWrittenFailsTheJob) {
    ScratchDir dir;
    write_bytes(dir.path() / "plain", pattern_bytes(2 * 1048576 + 7, 14));
    const SecretString password("pw");
    struct Field {
        const char* name;
        std::size_t byte;
    };
    const Field fields[] = {{"salt", 9}, {"time cost", 28}, {"base nonce", 35}, {"tag", 70}};
    for (const bool whole_job : {false, true}) {
        for (const Field& field : fields) {
            SCOPED_TRACE(std::string(whole_job ? "job, " : "file, ") + field.name);
            const fs::path out = dir.path() / (std::string(whole_job ? "job-" : "file-") +
                                               std::to_string(field.byte));
            fs::create_directory(out);
            scratch_writes::damaged_at = static_cast<std::int64_t>(field.byte);
            const bool done =
                whole_job ? encrypt_paths_with_progress(std::vector<fs::path>{dir.path() / "plain"},
                                                        out / "c.enc", password, kFastKdf, {})
                                .has_value()
                          : encrypt_file_with_progress(dir.path() / "plain", out / "c.enc",
                                                       password, kFastKdf, {})
                                .has_value();
            scratch_writes::damaged_at = -1;
            EXPECT_FALSE(done);
            EXPECT_TRUE(fs::is_empty(out));
        }
    }
}

}  // namespace
}  // namespace kestrune
