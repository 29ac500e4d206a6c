#include "tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io.h"

namespace kestrune {

namespace {

// Opens the folder `name` of `parent` to empty it, without following a link. Restored folders
// may carry modes without read, write or search permission for the owner: they are opened up.
UniqueFd open_folder_to_empty(int parent, const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, name, kFlags));
    if (!fd && errno == EACCES && ::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0) {
        fd.reset(::openat(parent, name, kFlags));
    }
    if (fd) {
        ::fchmod(fd.get(), 0700);
    }
    return fd;
}

// Removes everything in the folder `fd` but its folders, and names the first folder met, if
// any. False when something cannot be removed.
bool remove_files_of(int fd, std::optional<std::string>& folder) {
    // A listing of its own, from the start, whatever was read of the folder before.
    const UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        return false;
    }
    folder.reset();
    bool removed = true;
    FolderLister lister;
    auto listed = for_each_folder_entry(lister, listing.get(), [&](const FolderEntry& entry) {
        const char* name = entry.name.data();
        bool is_folder = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat st {};
            is_folder = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_folder) {
            folder.emplace(entry.name);
            return false;
        }
        if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
            removed = false;
            return false;
        }
        return true;
    });
    return listed && removed;
}

}  // namespace

bool remove_folder_tree_at(int parent, const char* name, const struct stat* expected) noexcept {
    return unless_out_of_memory("supprimer un dossier", [&] {
        UniqueFd current = open_folder_to_empty(parent, name);
        if (!current) {
            return errno == ENOENT;
        }
        struct stat current_st {};
        if (::fstat(current.get(), &current_st) != 0 ||
            (expected != nullptr && !same_object(current_st, *expected))) {
            return false;
        }
        // The folders entered below the top: each one's name and the folder it was entered from.
        struct Level {
            std::string name;
            struct stat parent;
        };
        std::vector<Level> levels;
        std::optional<std::string> folder;
        for (;;) {
            if (!remove_files_of(current.get(), folder)) {
                return false;
            }
            if (folder) {
                UniqueFd inner = open_folder_to_empty(current.get(), folder->c_str());
                struct stat inner_st {};
                if (!inner || ::fstat(inner.get(), &inner_st) != 0) {
                    return false;
                }
                levels.push_back({std::move(*folder), current_st});
                current = std::move(inner);
                current_st = inner_st;
                continue;
            }
            if (levels.empty()) {
                break;
            }
            UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat up_st {};
            if (!up || ::fstat(up.get(), &up_st) != 0 ||
                !same_object(up_st, levels.back().parent) ||
                ::unlinkat(up.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0) {
                return false;
            }
            current = std::move(up);
            current_st = up_st;
            levels.pop_back();
        }
        current.reset();
        return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    });
}

bool remove_folder_tree(const std::filesystem::path& path) noexcept {
    const UniqueFd parent(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return parent && remove_folder_tree_at(parent.get(), path.filename().c_str(), nullptr);
}

void remove_folder_content(int fd) noexcept {
    unless_out_of_memory("supprimer un dossier", [fd] {
        for (;;) {
            std::optional<std::string> folder;
            if (!remove_files_of(fd, folder) || !folder ||
                !remove_folder_tree_at(fd, folder->c_str(), nullptr)) {
                return false;
            }
        }
    });
}

}  // namespace kestrune
