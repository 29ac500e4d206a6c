#include "io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "secret.h"

namespace kestrune {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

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

std::string IoError::display() const {
    if (!message.empty() || os_error == 0) {
        return message;
    }
    // strerrordesc_np is untranslated, so the text does not depend on the locale.
    const char* description = strerrordesc_np(os_error);
    std::string text = description != nullptr ? description : "Unknown error";
    return text + " (os error " + std::to_string(os_error) + ")";
}

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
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
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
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

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, IoError> pwrite_all(int fd, std::uint64_t offset,
                                        std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// A taken name is drawn again; after this many collisions something else is wrong.
constexpr int kTempNameAttempts = 16;

// The temporaries alive in the process. Creation, renaming into place and removal take the
// lock, so a closing process either finds an object in place or removes it whole.
struct LiveTemporaries {
    std::mutex mutex;
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;
    bool closing = false;
};

LiveTemporaries& live_temporaries() {
    // Never destroyed: workers may still use it while the process ends.
    static auto* live = new LiveTemporaries;
    return *live;
}

void forget(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
    std::erase(list, path);
}

IoError closing_error() {
    return IoError::custom(IoErrorKind::Other, "fermeture en cours");
}

void remove_folder_tree(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    // Restored folders may carry modes without write or search permission for the owner.
    ::chmod(path.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    std::filesystem::remove_all(path, ec);
}

// Our temporaries: the prefix and exactly 16 alphanumerics.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) {
        return false;
    }
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The owner of a named temporary holds this lock from creation to removal, so a later run can
// tell a live object from a dead run's leftover. A cleaner holds the same lock while it removes
// one; a new object whose lock is taken, or that vanished before it was locked, is given up
// and a new name drawn. Returns the descriptor that holds the lock, or -1.
int lock_new_object(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
        ::lstat(path.c_str(), &named) != 0 || !same_object(held, named)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder) noexcept {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dir_fd = ::dirfd(dir);
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const bool file = is_temporary_name(name, kTempFilePrefix);
        if (!file && !is_temporary_name(name, kTempDirPrefix)) {
            continue;
        }
        // Only our own kind of object, owned by us; links are never followed.
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me ||
            !(file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) {
            continue;
        }
        const int fd =
            ::openat(dir_fd, entry->d_name,
                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (file ? 0 : O_DIRECTORY));
        if (fd < 0) {
            continue;
        }
        struct stat held {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            same_object(held, st)) {
            if (file) {
                ::unlinkat(dir_fd, entry->d_name, 0);
            } else {
                remove_folder_tree(folder / name);
            }
        }
        ::close(fd);
    }
    ::closedir(dir);
}

void remove_live_temporaries() noexcept {
    LiveTemporaries& live = live_temporaries();
    std::lock_guard lock(live.mutex);
    live.closing = true;
    for (const auto& file : live.files) {
        ::unlink(file.c_str());
    }
    live.files.clear();
    for (const auto& folder : live.folders) {
        // A worker may still be writing inside; a few passes catch what it added meanwhile.
        for (int pass = 0; pass < 8 && ::access(folder.c_str(), F_OK) == 0; ++pass) {
            remove_folder_tree(folder);
        }
    }
    live.folders.clear();
}

std::expected<TempFile, IoError> TempFile::create_in(const std::filesystem::path& folder) {
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        auto suffix = random_alphanumeric(16);
        if (!suffix) {
            return std::unexpected(suffix.error());
        }
        std::filesystem::path path = folder / (std::string(kTempFilePrefix) + *suffix);
        LiveTemporaries& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        if (live.closing) {
            return std::unexpected(closing_error());
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            last_error = errno;
            if (last_error != EEXIST) {
                break;
            }
            continue;
        }
        const int lock_fd = lock_new_object(path, O_RDONLY);
        if (lock_fd < 0) {
            ::close(fd);
            ::unlink(path.c_str());
            continue;
        }
        live.files.push_back(path);
        return TempFile(std::move(path), fd, lock_fd);
    }
    return std::unexpected(IoError::from_errno(last_error));
}

std::expected<TempFile, IoError> TempFile::create_unnamed_in(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return TempFile({}, fd, -1);
    }
    // File systems without unnamed files: the name lives only until the unlink below, and a
    // run killed in between leaves an unlocked file that the next run removes.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(IoError::from_errno(errno));
    }
    auto named = create_in(folder);
    if (!named) {
        return named;
    }
    named->discard_name();
    return named;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        fd_ = std::exchange(other.fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

TempFile::~TempFile() {
    discard();
}

std::expected<void, IoError> TempFile::close() {
    if (fd_ < 0) {
        return {};
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

std::expected<void, IoError> TempFile::persist_as(const std::filesystem::path& target) {
    if (auto closed = close(); !closed) {
        discard();
        return closed;
    }
    {
        LiveTemporaries& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        if (live.closing) {
            path_.clear();
            return std::unexpected(closing_error());
        }
        if (::rename(path_.c_str(), target.c_str()) == 0) {
            forget(live.files, path_);
            path_.clear();
            drop_lock();
            return {};
        }
    }
    const int error = errno;
    discard();
    return std::unexpected(IoError::from_errno(error));
}

void TempFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    discard_name();
}

void TempFile::discard_name() noexcept {
    if (!path_.empty()) {
        LiveTemporaries& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        ::unlink(path_.c_str());
        forget(live.files, path_);
        path_.clear();
    }
    drop_lock();
}

void TempFile::drop_lock() noexcept {
    if (lock_fd_ >= 0) {
        ::close(std::exchange(lock_fd_, -1));
    }
}

std::expected<TempDir, IoError> TempDir::create_in(const std::filesystem::path& folder) {
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        auto suffix = random_alphanumeric(16);
        if (!suffix) {
            return std::unexpected(suffix.error());
        }
        std::filesystem::path path = folder / (std::string(kTempDirPrefix) + *suffix);
        LiveTemporaries& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        if (live.closing) {
            return std::unexpected(closing_error());
        }
        if (::mkdir(path.c_str(), 0700) != 0) {
            last_error = errno;
            if (last_error != EEXIST) {
                break;
            }
            continue;
        }
        const int lock_fd = lock_new_object(path, O_RDONLY | O_DIRECTORY);
        if (lock_fd < 0) {
            ::rmdir(path.c_str());
            continue;
        }
        live.folders.push_back(path);
        return TempDir(std::move(path), lock_fd);
    }
    return std::unexpected(IoError::from_errno(last_error));
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

TempDir::~TempDir() {
    discard();
}

void TempDir::release() noexcept {
    if (path_.empty()) {
        return;
    }
    LiveTemporaries& live = live_temporaries();
    std::lock_guard lock(live.mutex);
    forget(live.folders, path_);
    path_.clear();
    ::close(std::exchange(lock_fd_, -1));
}

void TempDir::discard() noexcept {
    if (path_.empty()) {
        return;
    }
    {
        LiveTemporaries& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        forget(live.folders, path_);
    }
    remove_folder_tree(path_);
    path_.clear();
    ::close(std::exchange(lock_fd_, -1));
}

}  // namespace kestrune
