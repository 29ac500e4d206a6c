// Temporary files and folders that remove themselves unless released into place, and the
// clean-up of those a killed run left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io.h"

namespace kestrune {

inline constexpr std::string_view kTempFilePrefix = ".kestrune-tmp-";
inline constexpr std::string_view kTempDirPrefix = ".kestrune-extract-tmp-";
// Random characters from A-Z, a-z, 0-9 after the prefix: 62^16, about 2^95 names, so that no
// other user can take a name of ours in advance and two of ours never meet in practice.
inline constexpr std::size_t kTempNameRandomLength = 16;

// A file created exclusively with mode 0600 under a fresh random name, locked (flock) by its
// owner while it lives where the file system has locks. Removed on destruction unless
// `persist_as` renamed it into place.
class TempFile {
  public:
    static std::expected<TempFile, IoError> create_in(const std::filesystem::path& folder);
    // A file with no name at all, for plaintext: it disappears with the process, however it
    // ends. `path()` is empty.
    static std::expected<TempFile, IoError> create_unnamed_in(const std::filesystem::path& folder);
    // A file with no name until `persist_as` gives it one, once its content is final; none
    // where the file system refuses unnamed files.
    static std::expected<std::optional<TempFile>, IoError> create_nameable_in(
        const std::filesystem::path& folder);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    std::expected<void, IoError> close();
    // Closes the file and renames it over `target`; on failure the file is removed. A file
    // made by `create_nameable_in` is first linked under a temporary name beside `target`.
    std::expected<void, IoError> persist_as(const std::filesystem::path& target);
    // Removes the name (if any) now and hands over the descriptor: the space is freed at its
    // close, which for a large file may take a while.
    UniqueFd abandon() noexcept;

  private:
    TempFile(std::filesystem::path path, UniqueFd fd, UniqueFd lock_fd)
        : path_(std::move(path)), fd_(std::move(fd)), lock_fd_(std::move(lock_fd)) {}
    std::expected<void, IoError> give_name(const std::filesystem::path& folder);
    void discard() noexcept;
    void discard_name() noexcept;
    void drop_lock() noexcept;
    std::filesystem::path path_;
    UniqueFd fd_;
    UniqueFd lock_fd_;  // holds the lock; outlives `close`
};

// Removes, in `folder`, the temporary files and folders of ours (our names, our user) that no
// live owner holds locked: what a killed run left. Everything else is left alone, and so is an
// object whose lock cannot be taken at all (a file system without locks).
void remove_stale_temporaries(const std::filesystem::path& folder) noexcept;

// Removes every temporary file and folder this process still holds and refuses new ones from
// then on: for a process that ends without waiting for the threads that own them, so that no
// plaintext is left behind. Safe to call from any thread, more than once.
void remove_live_temporaries() noexcept;

// A folder created exclusively with mode 0700, locked by its owner while it lives where the
// file system has locks. Removed with its content on destruction unless released.
//
// Anyone who may write in the parent may rename the folder away and put something else under
// its name: everything after creation goes through the folder's own descriptor and its
// parent's, and whatever the name then holds is checked to be the folder before it is used.
class TempDir {
  public:
    static std::expected<TempDir, IoError> create_in(const std::filesystem::path& folder);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    // The folder itself, whatever its name holds now.
    int fd() const noexcept { return lock_fd_.get(); }
    // Whether the folder's name still holds the folder.
    bool still_named() const noexcept { return holds_folder(path_.filename().c_str()); }
    // Renames the folder onto `name` in the same parent, then gives it `mode` and releases it.
    // Fails, leaving the folder owned and private, when its name no longer holds it, before or
    // after the rename.
    std::expected<void, IoError> rename_to(const std::string& name, std::uint32_t mode);
    // Stops owning the folder: it is no longer removed.
    void release() noexcept;

  private:
    TempDir(std::filesystem::path path, UniqueFd parent_fd, UniqueFd lock_fd)
        : path_(std::move(path)), parent_fd_(std::move(parent_fd)), lock_fd_(std::move(lock_fd)) {}
    // Whether `name` of the parent holds the folder.
    bool holds_folder(const char* name) const noexcept;
    void discard() noexcept;
    // No longer among the process's live temporaries: gives the path up.
    std::filesystem::path forget_path() noexcept;
    std::filesystem::path path_;
    UniqueFd parent_fd_;
    UniqueFd lock_fd_;
};

// What a folder's name holds when it is no longer the folder the job made.
inline constexpr std::string_view kFolderReplaced =
    "le dossier d'extraction a été remplacé pendant l'opération";

}  // namespace kestrune
