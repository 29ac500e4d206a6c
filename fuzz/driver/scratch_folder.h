// A scratch folder for the targets that extract, and the check that nothing was made outside the
// destination inside it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrune_fuzz {

namespace fs = std::filesystem;

// Restored folders may lack write or search permission for their owner.
inline void remove_tree(const fs::path& path) {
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

// One fresh folder per process, removed at exit.
inline const fs::path& base() {
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "kestrune-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return fs::path(pattern);
    }();
    // Registered once `path` is built, so it runs before `path` is destroyed.
    [[maybe_unused]] static const bool cleanup = std::atexit([] { remove_tree(path); }) == 0;
    return path;
}

// Stops the run if `folder` holds anything but the names given.
template <class... Names>
void expect_only(const fs::path& folder, const Names&... names) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (((entry.path() != folder / names) && ...)) {
            std::fprintf(stderr, "created outside the destination: %s\n", entry.path().c_str());
            std::abort();
        }
    }
}

}  // namespace kestrune_fuzz
