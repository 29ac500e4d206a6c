// I/O errors as values, the system's random source, and temporary files and folders that
// remove themselves unless released into place.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrune {

enum class IoErrorKind { NotFound, PermissionDenied, OutOfMemory, UnexpectedEof, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_error = 0;     // errno, 0 when the error is the engine's own
    std::string message;  // the engine's own text; empty for an OS error

    static IoError from_errno(int error);
    static IoError custom(IoErrorKind kind, std::string message);

    // "No such file or directory (os error 2)", or the engine's own message.
    std::string display() const;
};

// Running out of memory is an I/O error like any other: "mémoire insuffisante pour <doing>".
IoError out_of_memory(std::string_view doing);

// `error` as a failed result of type R: an std::expected whose error is an IoError or is made
// from one by `from_io`, a type with its own `failed(IoError)`, or false.
template <class R>
R failed_with(IoError error) {
    if constexpr (std::is_same_v<R, bool>) {
        return false;
    } else if constexpr (requires { R::failed(std::move(error)); }) {
        return R::failed(std::move(error));
    } else if constexpr (std::is_same_v<typename R::error_type, IoError>) {
        return std::unexpected(std::move(error));
    } else {
        return std::unexpected(R::error_type::from_io(std::move(error)));
    }
}

// What `work` returns, or its failure for want of memory when an allocation inside it fails:
// nothing thrown escapes a worker thread or a job.
template <class Work>
std::invoke_result_t<Work> unless_out_of_memory(std::string_view doing, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const std::bad_alloc&) {
        return failed_with<std::invoke_result_t<Work>>(out_of_memory(doing));
    }
}

// The process's file-creation mask, read without changing it: umask(2) would change it for
// every thread at once. Without /proc, the mask the process started with.
std::uint32_t file_creation_mask();

// Owns a file descriptor: closed on every path out unless released.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now, for the callers that must hear of a failure (a write reported late); EINTR
    // is not one: the descriptor is closed all the same.
    std::expected<void, IoError> close();

  private:
    int fd_ = -1;
};

// Owns an open folder listing: closed with its descriptor on every path out.
struct FolderCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using FolderHandle = std::unique_ptr<DIR, FolderCloser>;

inline constexpr std::string_view kEntropyUnavailable = "source d'entropie du système indisponible";
// A source read to the length it had when opened that ends first.
inline constexpr std::string_view kSourceShrank =
    "le fichier source est plus court que sa taille initiale";

// Fills every byte from getrandom(2), retrying interrupted and short reads.
std::expected<void, IoError> fill_random(std::span<std::uint8_t> out);

// 16 characters from A-Z, a-z, 0-9.
std::expected<std::string, IoError> random_alphanumeric(std::size_t count);

// The folder part of a path; "." when it has none, so temporaries land in the current folder.
std::filesystem::path folder_of(const std::filesystem::path& path);

// Reads until `out` is full or the end of the file; returns the number of bytes read.
std::expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> out);
// The same from `offset`, leaving the file position alone.
std::expected<std::size_t, IoError> read_full_at(int fd, std::uint64_t offset,
                                                 std::span<std::uint8_t> out);
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data);
// Writes all of `data` at `offset`, leaving the file position alone.
std::expected<void, IoError> pwrite_all(int fd, std::uint64_t offset,
                                        std::span<const std::uint8_t> data);

// Opens `name` (relative to `dir_fd`, or AT_FDCWD) for reading, `flags` added, without waiting
// for a writer on a FIFO or for a device; the descriptor is blocking again once open. On
// failure errno tells why.
UniqueFd open_without_waiting(int dir_fd, const char* name, int flags = 0);

inline constexpr std::string_view kTempFilePrefix = ".kestrune-tmp-";
inline constexpr std::string_view kTempDirPrefix = ".kestrune-extract-tmp-";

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
