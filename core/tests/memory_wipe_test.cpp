// After a job, no copy of the content it encrypted or decrypted is left in the process's
// writable memory. This binary scans its own memory, so it runs no other test.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fast_kdf.h"
#include "pipeline.h"
#include "test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

const SecretString kPassword("cheval correct agrafe batterie");

// The line the secret files repeat, kept masked so that this test holds no copy of its own.
constexpr std::uint8_t kMask = 0x5A;
constexpr std::size_t kLineLength = 24;
constexpr std::array<std::uint8_t, kLineLength> masked(const char (&text)[kLineLength + 1]) {
    std::array<std::uint8_t, kLineLength> out{};
    for (std::size_t i = 0; i < kLineLength; ++i) {
        out[i] = static_cast<std::uint8_t>(text[i]) ^ kMask;
    }
    return out;
}
constexpr auto kMaskedLine = masked("KESTRUNE-LIGNE-SECRETE-7");

// Memory of this test's own that no engine code touches: mapped, unmapped after use.
class MappedBuffer {
  public:
    explicit MappedBuffer(std::size_t size)
        : size_(size),
          data_(static_cast<std::uint8_t*>(
              ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
    ~MappedBuffer() { ::munmap(data_, size_); }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::size_t size_;
    std::uint8_t* data_;
};

// `lines` lines of the secret line followed by 40 random hex digits, written straight from a
// mapping of the test's own: compressible enough, but never stored as is.
void write_secret_file(const fs::path& path, std::size_t lines, unsigned seed) {
    constexpr std::size_t kRecord = kLineLength + 41;
    MappedBuffer buffer(lines * kRecord);
    std::mt19937 rng(seed);
    for (std::size_t l = 0; l < lines; ++l) {
        std::uint8_t* record = buffer.data() + l * kRecord;
        for (std::size_t i = 0; i < kLineLength; ++i) {
            record[i] = kMaskedLine[i] ^ kMask;
        }
        for (std::size_t i = 0; i < 40; ++i) {
            record[kLineLength + i] = "0123456789abcdef"[rng() % 16];
        }
        record[kRecord - 1] = '\n';
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, buffer.data(), buffer.size()), static_cast<ssize_t>(buffer.size()));
    ::close(fd);
}

// Where each copy of the line lies in the writable mappings: counts by mapping name.
std::map<std::string, std::size_t> copies_in_memory() {
    std::map<std::string, std::size_t> found;
    constexpr std::size_t kWindow = 4u << 20;
    MappedBuffer window(kWindow + kLineLength);
    const auto own = reinterpret_cast<std::uintptr_t>(window.data());
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        ADD_FAILURE() << "cannot read /proc/self/mem";
        return found;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms.size() < 2 || perms[1] != 'w' || name == "[vvar]" || name == "[vsyscall]") {
            continue;
        }
        const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // Beyond a terabyte it is AddressSanitizer's shadow, which holds no data of its own.
        if ((start <= own && own < end) || end - start > (std::uintptr_t{1} << 40)) {
            continue;
        }
        const std::string where = name.empty() ? "anonymous" : name;
        // Windows overlap by one line, so that no copy is missed across their edges.
        for (std::uintptr_t at = start; at < end;) {
            const std::size_t want = std::min<std::uintptr_t>(kWindow + kLineLength, end - at);
            const ssize_t got = ::pread(mem, window.data(), want, static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            const std::uint8_t first = kMaskedLine[0] ^ kMask;
            const std::size_t n = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i + kLineLength <= n && i < kWindow; ++i) {
                if (window.data()[i] != first) {
                    continue;
                }
                std::size_t k = 1;
                while (k < kLineLength && window.data()[i + k] == (kMaskedLine[k] ^ kMask)) {
                    ++k;
                }
                found[where] += k == kLineLength ? 1 : 0;
            }
            at += kWindow;
        }
    }
    ::close(mem);
    std::erase_if(found, [](const auto& entry) { return entry.second == 0; });
    return found;
}

TEST(MemoryAfterJobs, HoldsNoCopyOfTheContent) {
    ScratchDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directory(tree);
    // A long file is streamed in blocks; short ones are read and decoded whole.
    write_secret_file(tree / "long", 150000, 1);
    for (int i = 0; i < 3; ++i) {
        write_secret_file(tree / ("short-" + std::to_string(i)), 4000, 2 + i);
    }
    ASSERT_TRUE(copies_in_memory().empty()) << "the scan sees the test's own copies";

    const fs::path container = dir.path() / "c.enc";
    {
        SCOPED_TRACE("encrypting");
        ASSERT_TRUE(encrypt_paths_with_progress(std::vector<fs::path>{tree}, container, kPassword,
                                                kFastKdf, nullptr));
        EXPECT_EQ(copies_in_memory(), (std::map<std::string, std::size_t>{}));
    }
    {
        SCOPED_TRACE("decrypting");
        ASSERT_TRUE(
            decrypt_to_dir_with_progress(container, dir.path() / "out", kPassword, nullptr));
        EXPECT_EQ(fs::file_size(dir.path() / "out" / "tree" / "long"),
                  fs::file_size(tree / "long"));
        EXPECT_EQ(copies_in_memory(), (std::map<std::string, std::size_t>{}));
    }
    {
        SCOPED_TRACE("decrypting, cancelled at the third chunk");
        std::uint64_t chunks = 0;
        auto result = decrypt_to_dir_with_progress(container, dir.path() / "cancelled", kPassword,
                                                   [&](const ProgressUpdate& update) {
                                                       chunks = update.chunk_count;
                                                       return update.chunk_index < 2;
                                                   });
        ASSERT_GT(chunks, 3u);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(copies_in_memory(), (std::map<std::string, std::size_t>{}));
    }
}

}  // namespace
}  // namespace kestrune
