// Extraction of arbitrary bytes: it must never crash, and never create anything outside the
// fresh folder it extracts into.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive.h"

namespace {

namespace fs = std::filesystem;

fs::path make_base() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

// Restored folders may lack write or search permission for their owner.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    ::chmod(path.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    fs::remove_all(path, ec);
}

const fs::path& base() {
    static const fs::path path = make_base();
    // Registered once `path` is built, so it runs before `path` is destroyed.
    [[maybe_unused]] static const bool cleanup = std::atexit([] { remove_tree(path); }) == 0;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path box = base() / "box";
    fs::create_directory(box);
    const fs::path dest = box / "dest";
    // Small limits keep each run short; the logic under them is the same.
    const kestrune::ExtractLimits limits{
        .max_entry_compressed_bytes = 1 << 20,
        .max_total_bytes = 8 << 20,
        .max_entries = 4096,
        .keep_exec_bits = true,
    };
    kestrune::SpanReader reader({data, size});
    (void)kestrune::extract_archive_with_limits(reader, dest, limits, 2);
    for (const auto& entry : fs::directory_iterator(base())) {
        if (entry.path() != box) {
            std::fprintf(stderr, "created outside the destination: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    for (const auto& entry : fs::directory_iterator(box)) {
        if (entry.path() != dest) {
            std::fprintf(stderr, "created outside the destination: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    remove_tree(box);
    return 0;
}
