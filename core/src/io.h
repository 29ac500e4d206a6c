// I/O errors as values, owned descriptors, whole reads and writes, folder listings and the
// system's random source.
#pragma once

#include <dirent.h>

#include <array>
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

inline constexpr std::string_view kEntropyUnavailable = "source d'entropie du système indisponible";
// A source read to the length it had when opened that ends first.
inline constexpr std::string_view kSourceShrank =
    "le fichier source est plus court que sa taille initiale";

// Fills every byte from getrandom(2), retrying interrupted and short reads.
std::expected<void, IoError> fill_random(std::span<std::uint8_t> out);

// `count` characters drawn uniformly from A-Z, a-z, 0-9.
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

// One entry of a folder as listed: its name, valid until the next batch is read and followed by
// a NUL (so `name.data()` goes to the system as it is), and its type as the listing gives it
// (DT_DIR, DT_REG, DT_LNK, …; DT_UNKNOWN where the file system does not say: a status tells).
struct FolderEntry {
    std::string_view name;
    unsigned char type = DT_UNKNOWN;
};

// A batch of a folder's entries, "." and ".." left out, read into a FolderLister's buffer.
class FolderBatch {
  public:
    class Iterator {
      public:
        using value_type = FolderEntry;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        Iterator(const char* at, const char* end) noexcept : at_(at), end_(end) { skip_dots(); }

        FolderEntry operator*() const noexcept { return {record()->d_name, record()->d_type}; }
        Iterator& operator++() noexcept {
            at_ += record()->d_reclen;
            skip_dots();
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const noexcept { return at_ == other.at_; }

      private:
        const dirent64* record() const noexcept { return reinterpret_cast<const dirent64*>(at_); }
        void skip_dots() noexcept;

        const char* at_ = nullptr;
        const char* end_ = nullptr;
    };

    FolderBatch(const char* data, std::size_t size) noexcept : data_(data), size_(size) {}
    Iterator begin() const noexcept { return {data_, data_ + size_}; }
    Iterator end() const noexcept { return {data_ + size_, data_ + size_}; }
    bool empty() const noexcept { return begin() == end(); }

  private:
    const char* data_;
    std::size_t size_;
};

// Lists folders straight from their descriptors (getdents64): no second descriptor, no DIR
// stream and no allocation per name. One lister serves any number of folders in turn, reusing
// its buffer, and lives wherever its owner puts it.
class FolderLister {
  public:
    // The next entries of the folder `fd`, from the descriptor's position on (a descriptor just
    // opened is at the start); an empty batch at the end. Valid until the next call.
    std::expected<FolderBatch, IoError> next_batch(int fd);

  private:
    // About a thousand entries of usual names per system call.
    static constexpr std::size_t kBufferSize = 32 * 1024;
    alignas(dirent64) std::array<char, kBufferSize> buffer_;
};

// Calls `visit(entry)` for each entry of the folder `fd` from its position on, until `visit`
// returns false or the folder ends.
template <class Visit>
std::expected<void, IoError> for_each_folder_entry(FolderLister& lister, int fd, Visit&& visit) {
    for (;;) {
        auto batch = lister.next_batch(fd);
        if (!batch) {
            return std::unexpected(batch.error());
        }
        if (batch->empty()) {
            return {};
        }
        for (const FolderEntry entry : *batch) {
            if (!visit(entry)) {
                return {};
            }
        }
    }
}

}  // namespace kestrune
