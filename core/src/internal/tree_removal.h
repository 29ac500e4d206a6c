// Removal of folder trees through folder descriptors: no path is too long and no link is
// followed, and a folder swapped in on the way is not entered.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace kestrune {

// Whether two statuses are of one file-system object.
inline bool same_object(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the folder `name` of `parent` with its content. One folder is open at a time; the way
// back up goes through "..", checked against the folder that was left. `expected`, when given,
// is the folder that must be found at `name`. Stops at the first object it cannot remove; true
// when the folder is gone.
bool remove_folder_tree_at(int parent, const char* name, const struct stat* expected) noexcept;

// The same by path.
bool remove_folder_tree(const std::filesystem::path& path) noexcept;

// Removes everything inside the open folder `fd`, which stays. Stops at the first object it
// cannot remove.
void remove_folder_content(int fd) noexcept;

}  // namespace kestrune
