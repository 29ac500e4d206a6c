// The folders of an extraction: the path of the entry being extracted, entered relative to
// descriptors, and the record of every folder entered, whose modes are set once the content is
// in place.
//
// Below the destination every entry is created relative to its parent's descriptor and no
// symbolic link is followed, whoever could write there. Entries are owner-only until their
// content is complete: files get their stored mode once written, folders at the very end.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "io.h"

namespace kestrune {

inline constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folder descriptors held open along the current path; deeper ones are opened again from the
// deepest held one when needed, so an archive of deep names cannot exhaust descriptors.
inline constexpr std::size_t kHeldFolderDepth = 32;

std::optional<FileId> id_of(int fd);

// One open folder, shared by the entries that workers are writing in it.
class Folder {
  public:
    explicit Folder(UniqueFd fd) : fd_(std::move(fd)), id_(id_of(fd_.get())) {}
    int fd() const noexcept { return fd_.get(); }
    const std::optional<FileId>& id() const noexcept { return id_; }

  private:
    UniqueFd fd_;
    std::optional<FileId> id_;
};
using FolderRef = std::shared_ptr<const Folder>;

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.dev) * 0x9E3779B97F4A7C15u ^
                                          static_cast<std::uint64_t>(id.ino));
    }
};

// Every folder the extraction entered below its root: the permissions the ones it made or was
// given an entry for receive at the end, and where each one is, so that the final pass finds
// them without listing folders.
struct FolderRecord {
    struct Link {
        FileId parent;
        std::string name;
    };
    std::unordered_map<FileId, std::uint32_t, FileIdHash> modes;
    std::unordered_map<FileId, Link, FileIdHash> links;
};

std::expected<FolderRef, IoError> open_folder(int parent, const std::string& name);

// The folders along the path of the entry being extracted, made owner-only where missing. The
// path entered last is kept as one string, so that the part a new path shares with it is found
// by comparing bytes, not components, and only the folders past it are entered.
class FolderPath {
  public:
    // `default_mode` is what an implicitly made parent folder ends with.
    FolderPath(FolderRef root, FolderRecord& record, std::uint32_t default_mode)
        : root_(std::move(root)), record_(record), default_mode_(default_mode) {}

    // The folder named by `path` below the root: components separated by one "/", none empty;
    // the empty path is the root.
    std::expected<FolderRef, IoError> enter(std::string_view path);

  private:
    struct Level {
        std::size_t end;   // where the level's name ends in `path_`
        FolderRef folder;  // null for a deep level that is not the last
    };

    void keep_levels(std::size_t count);
    // How many of the levels held are the first components of `path`.
    std::size_t shared_levels(std::string_view path) const;
    std::string level_name(std::size_t i) const;
    std::expected<FolderRef, IoError> make_or_open(const Folder* parent, const std::string& name);
    std::expected<void, IoError> reopen_last();

    FolderRef root_;
    FolderRecord& record_;
    const std::uint32_t default_mode_;
    std::string path_;
    std::vector<Level> levels_;
};

// Depth first, each folder after its content: a folder stored without write or search
// permission for its owner has received its content by then. Descriptors are held along the
// path down to a bounded depth; deeper, a parent is opened again through "..". A folder that is
// not what the pass left (moved by someone since) is skipped, or ends the pass when it is the
// way back up.
void apply_folder_modes(const Folder& root, const FolderRecord& record);

}  // namespace kestrune
