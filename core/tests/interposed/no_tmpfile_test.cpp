// A file system that refuses unnamed files (O_TMPFILE) in this whole process, and a random source
// that can be told to give fixed salts and nonces, so these tests have an executable of their own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_support.h"
#include "fast_kdf.h"
#include "io.h"
#include "pipeline.h"
#include "test_support.h"
#include "tree_support.h"
#include "unnamed_refusal.h"

namespace kestrune::no_tmpfile {
std::atomic<bool> fixed_salt_and_nonce{false};
}  // namespace kestrune::no_tmpfile

// Salts (16 bytes) and base nonces (12 bytes) are fixed while asked for; everything else, the
// temporaries' names among it, stays random.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(void*, size_t, unsigned int)>(::dlsym(RTLD_NEXT, "getrandom"));
    if (kestrune::no_tmpfile::fixed_salt_and_nonce && (length == 16 || length == 12)) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<unsigned char>(length * 31 + i * 7);
        }
        return static_cast<ssize_t>(length);
    }
    return real(buffer, length, flags);
}

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Without unnamed files the archive and the container are two files, as they always were: the
// container then has a name while it is written. Both ways give the same bytes.
TEST(WithoutUnnamedFiles, EncryptionKeepsTheOldOrderAndGivesTheSameContainer) {
    ScratchDir dir;
    const fs::path source = dir.path() / "src";
    fs::create_directories(source / "sub");
    // Stored as it is, so its data crosses chunk boundaries; the small files follow it.
    write_bytes(source / "noise", pattern_bytes(3 * 1048576 + 4321, 5));
    write_file(source / "a.txt", "alpha");
    write_file(source / "sub" / "b.txt", std::string(70000, 'b'));
    const SecretString password("cheval correct agrafe batterie");
    {
        auto probe = TempFile::create_nameable_in(dir.path());
        ASSERT_TRUE(probe.has_value());
        if (!*probe) {
            GTEST_SKIP() << "no unnamed files here";
        }
    }

    std::vector<std::vector<std::uint8_t>> containers;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "unnamed files refused" : "unnamed files");
        const fs::path out = dir.path() / (refused ? "out-refused" : "out");
        fs::create_directory(out);
        interposed::unnamed_refused = refused;
        no_tmpfile::fixed_salt_and_nonce = true;
        std::vector<bool> named_while_sealing;
        auto warnings = encrypt_paths_with_progress(
            std::vector<fs::path>{source}, out / "c.enc", password, kFastKdf,
            [&](const ProgressUpdate& update) {
                if (update.phase == ProgressPhase::Chunks) {
                    named_while_sealing.push_back(!leftovers(out).empty());
                }
                return true;
            });
        no_tmpfile::fixed_salt_and_nonce = false;
        interposed::unnamed_refused = false;
        ASSERT_TRUE(warnings.has_value()) << warnings.error().io.display();
        EXPECT_EQ(named_while_sealing, std::vector<bool>(4, refused));
        EXPECT_TRUE(leftovers(out).empty());
        containers.push_back(read_bytes(out / "c.enc"));

        const fs::path back = dir.path() / (refused ? "back-refused" : "back");
        auto restored = decrypt_to_dir_with_progress(out / "c.enc", back, password, {});
        ASSERT_TRUE(restored.has_value()) << restored.error().io.display();
        EXPECT_EQ(snapshot(back / "src"), snapshot(source));
    }
    EXPECT_EQ(containers[0], containers[1]);
}

}  // namespace
}  // namespace kestrune
