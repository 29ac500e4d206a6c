/*
 * Wraps Linux system calls in std::expected results carrying an IoError, which maps errno to a few
 * kinds and renders a locale-independent message. The read and write helpers share one loop that
 * retries interrupted calls until all bytes are moved, with positional variants on pread and
 * pwrite. Descriptors are owned through UniqueFd, random bytes and alphanumeric names come from
 * getrandom, and folders are listed through getdents64 in batches. The file creation mask is read
 * once during static initialisation and kept as the fallback for later queries.
 */
#include "io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace kestrune {

// ENOENT, EACCES or EPERM, and ENOMEM get kinds of their own; every other code is Other, with the
// number kept for display().
IoError IoError::from_errno(int error) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (error) {
        case ENOENT:
            kind = IoErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
            kind = IoErrorKind::PermissionDenied;
            break;
        case ENOMEM:
            kind = IoErrorKind::OutOfMemory;
            break;
        default:
            break;
    }
    return IoError{kind, error, {}};
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError{kind, 0, std::move(message)};
}

// Building the message allocates, so it can itself throw bad_alloc.
IoError out_of_memory(std::string_view doing) {
    try {
        return IoError::custom(IoErrorKind::OutOfMemory,
                               "mémoire insuffisante pour " + std::string(doing));
    } catch (const std::bad_alloc&) {
        // Too short of memory even for the message: the system's own says as much.
        return IoError::from_errno(ENOMEM);
    }
}

namespace {

// Read once before main, while no thread exists that could create a file under the cleared
// mask: the one value there is where /proc is not.
const std::uint32_t kStartMask = [] {
    // umask can be read only by setting it: umask(0) returns the old mask, and the second call
    // restores it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<std::uint32_t>(mask);
}();

}  // namespace

// The current mask comes from the "Umask:" line of /proc/self/status, read as octal, so
// "Umask:\t0022" gives 18; when the file or line is missing the start-up mask is returned.
std::uint32_t file_creation_mask() {
    std::uint32_t mask = kStartMask;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = value;
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

// A custom message wins; with neither a message nor an OS error the result is empty. ENOENT gives
// "No such file or directory (os error 2)".
std::string IoError::display() const {
    if (!message.empty() || os_error == 0) {
        return message;
    }
    // strerrordesc_np is untranslated, so the text does not depend on the locale.
    const char* description = strerrordesc_np(os_error);
    std::string text = description != nullptr ? description : "Unknown error";
    return text + " (os error " + std::to_string(os_error) + ")";
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::expected<void, IoError> UniqueFd::close() {
    if (fd_ < 0) {
        return {};
    }
    // fd_ is set to -1 before the call, so a failed close is never repeated on the same number;
    // EINTR counts as closed.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from `filled`; any
        // failure other than EINTR becomes the kEntropyUnavailable error.
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(
                IoError::custom(IoErrorKind::Other, std::string(kEntropyUnavailable)));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::string, IoError> random_alphanumeric(std::size_t count) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    text.reserve(count);
    std::uint8_t byte = 0;
    // One random byte per draw: byte 100 gives 100 % 62 = 38, which is 'm'. A count of zero
    // returns an empty string without drawing.
    while (text.size() < count) {
        if (auto ok = fill_random({&byte, 1}); !ok) {
            return std::unexpected(ok.error());
        }
        // 248 = 4 × 62: rejecting the rest keeps the draw uniform.
        if (byte < 248) {
            text.push_back(kAlphabet[byte % kAlphabet.size()]);
        }
    }
    return text;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent; "." keeps the result usable as a folder to open.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

namespace {

// Runs `step(done)`, one read or write of what is left after `done` bytes, until all `size`
// are done, retrying interrupted calls. A step that moves nothing (a read at the end) ends it.
template <class Step>
std::expected<std::size_t, IoError> repeat_until_done(std::size_t size, Step step) {
    std::size_t done = 0;
    // Returns the bytes done, fewer than `size` only when a step moved nothing.
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// At the file position when `offset` is null, else from *offset on.
std::expected<std::size_t, IoError> fill(int fd, const std::uint64_t* offset,
                                         std::span<std::uint8_t> out) {
    // With an offset, pread and pwrite work at *offset + done and leave the file position alone;
    // at the end of the file the count is short, which callers must compare.
    return repeat_until_done(out.size(), [&](std::size_t done) {
        return offset == nullptr ? ::read(fd, out.data() + done, out.size() - done)
                                 : ::pread(fd, out.data() + done, out.size() - done,
                                           static_cast<off_t>(*offset + done));
    });
}

std::expected<void, IoError> drain(int fd, const std::uint64_t* offset,
                                   std::span<const std::uint8_t> data) {
    auto written = repeat_until_done(data.size(), [&](std::size_t done) {
        return offset == nullptr ? ::write(fd, data.data() + done, data.size() - done)
                                 : ::pwrite(fd, data.data() + done, data.size() - done,
                                            static_cast<off_t>(*offset + done));
    });
    if (!written) {
        return std::unexpected(written.error());
    }
    // A write that takes nothing would take nothing again.
    if (*written < data.size()) {
        return std::unexpected(IoError::from_errno(EIO));
    }
    return {};
}

}  // namespace

std::expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> out) {
    return fill(fd, nullptr, out);
}

std::expected<std::size_t, IoError> read_full_at(int fd, std::uint64_t offset,
                                                 std::span<std::uint8_t> out) {
    return fill(fd, &offset, out);
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) {
    return drain(fd, nullptr, data);
}

std::expected<void, IoError> pwrite_all(int fd, std::uint64_t offset,
                                        std::span<const std::uint8_t> data) {
    return drain(fd, &offset, data);
}

UniqueFd open_without_waiting(int dir_fd, const char* name, int flags) {
    // O_NONBLOCK keeps the open from waiting, as it would on a FIFO with no writer; it is cleared
    // afterwards so reads block as usual. O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags));
    if (fd) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

void FolderBatch::Iterator::skip_dots() noexcept {
    // Steps by each record's d_reclen, stopping at the first name other than "." or "..", or at
    // the end.
    while (at_ != end_) {
        const std::string_view name = record()->d_name;
        if (name != "." && name != "..") {
            return;
        }
        at_ += record()->d_reclen;
    }
}

std::expected<FolderBatch, IoError> FolderLister::next_batch(int fd) {
    for (;;) {
        // getdents64 returns 0 at the end of the listing, which comes back as an empty batch;
        // EINTR is retried.
        const ssize_t got = ::getdents64(fd, buffer_.data(), buffer_.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        FolderBatch batch(buffer_.data(), static_cast<std::size_t>(got));
        // A batch of only "." and ".." is not the end: some file systems hand out a few
        // entries per call.
        if (got == 0 || !batch.empty()) {
            return batch;
        }
    }
}

}  // namespace kestrune
