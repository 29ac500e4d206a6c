#include "io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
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

// The frames a job leaves below its caller's may still hold bytes its functions kept there;
// wiping that stretch of stack after each job leaves none behind.
[[gnu::noinline]] void wipe_stack_below() noexcept {
    constexpr std::size_t kDepth = 256 * 1024;
    std::uint8_t area[kDepth];
    secure_wipe(area, sizeof area);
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
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<std::uint32_t>(mask);
}();

}  // namespace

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
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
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

namespace {

// Runs `step(done)`, one read or write of what is left after `done` bytes, until all `size`
// are done, retrying interrupted calls. A step that moves nothing (a read at the end) ends it.
template <class Step>
std::expected<std::size_t, IoError> repeat_until_done(std::size_t size, Step step) {
    std::size_t done = 0;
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
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags));
    if (fd) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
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

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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
    FolderHandle dir(::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir) {
        return false;
    }
    folder.reset();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            return errno == 0;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_folder =
                ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_folder) {
            folder.emplace(name);
            return true;
        }
        if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
            return false;
        }
    }
}

// Removes the folder `name` of `parent` with its content, relative to folder descriptors: no
// length of path is too long and no link is followed. One folder is open at a time; the way
// back up goes through "..", checked against the folder that was left. `expected`, when given,
// is the folder that must be found at `name`. Stops at the first object it cannot remove.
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

bool remove_folder_tree(const std::filesystem::path& path,
                        const struct stat* expected = nullptr) noexcept {
    const UniqueFd parent(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return parent && remove_folder_tree_at(parent.get(), path.filename().c_str(), expected);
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

// A file system that refuses locks altogether (NFS without a lock manager, some FUSE systems):
// its temporaries live unlocked, and no later run removes them, since none can tell them from
// a live run's.
bool locks_unsupported(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// The owner of a named temporary holds this lock from creation to removal, so a later run can
// tell a live object from a dead run's leftover. A cleaner holds the same lock while it removes
// one; a new object whose lock is taken, or that vanished before it was locked, is given up
// and a new name drawn: then the descriptor returned is none. Otherwise it holds the lock, or
// only the object where the file system has no locks.
std::expected<UniqueFd, IoError> lock_new_object(const std::filesystem::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return UniqueFd();
        }
        if (!locks_unsupported(errno)) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) {
            return UniqueFd();
        }
        return std::unexpected(IoError::from_errno(errno));
    }
    if (!same_object(held, named)) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder) noexcept {
    const FolderHandle dir(::opendir(folder.c_str()));
    if (!dir) {
        return;
    }
    const int dir_fd = ::dirfd(dir.get());
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir.get())) {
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
        const UniqueFd fd(
            ::openat(dir_fd, entry->d_name,
                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (file ? 0 : O_DIRECTORY)));
        if (!fd) {
            continue;
        }
        struct stat held {};
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 &&
            same_object(held, st)) {
            if (file) {
                ::unlinkat(dir_fd, entry->d_name, 0);
            } else {
                remove_folder_tree_at(dir_fd, entry->d_name, &held);
            }
        }
    }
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
        for (int pass = 0; pass < 8; ++pass) {
            if (remove_folder_tree(folder)) {
                break;
            }
        }
    }
    live.folders.clear();
}

namespace {

// What tells a temporary file from a temporary folder while a name is drawn for it.
struct TemporaryKind {
    std::string_view prefix;
    int lock_flags;              // opens the new object to lock it
    int (*remove)(const char*);  // removes an object that could not be locked
    std::vector<std::filesystem::path> LiveTemporaries::*live;  // where it is counted
};

constexpr TemporaryKind kTemporaryFile{kTempFilePrefix, O_RDONLY, ::unlink,
                                       &LiveTemporaries::files};
constexpr TemporaryKind kTemporaryFolder{kTempDirPrefix, O_RDONLY | O_DIRECTORY, ::rmdir,
                                         &LiveTemporaries::folders};

// Draws fresh names in `folder` until `make` makes an object under one (it returns 0, or the
// errno of its failure; EEXIST draws again), locks it and counts it among the live
// temporaries. Returns its name and the descriptor holding its lock.
template <class Make>
std::expected<std::pair<std::filesystem::path, UniqueFd>, IoError> make_named_temporary(
    const std::filesystem::path& folder, const TemporaryKind& kind, Make&& make) {
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        auto suffix = random_alphanumeric(16);
        if (!suffix) {
            return std::unexpected(suffix.error());
        }
        std::filesystem::path path = folder / (std::string(kind.prefix) + *suffix);
        LiveTemporaries& live = live_temporaries();
        std::lock_guard lock(live.mutex);
        if (live.closing) {
            return std::unexpected(closing_error());
        }
        if (const int error = make(path); error != 0) {
            last_error = error;
            if (last_error != EEXIST) {
                break;
            }
            continue;
        }
        auto lock_fd = lock_new_object(path, kind.lock_flags);
        if (!lock_fd || !*lock_fd) {
            kind.remove(path.c_str());
            if (!lock_fd) {
                return std::unexpected(lock_fd.error());
            }
            continue;
        }
        (live.*kind.live).push_back(path);
        return std::pair(std::move(path), std::move(*lock_fd));
    }
    return std::unexpected(IoError::from_errno(last_error));
}

// Unnamed files refused by the file system (EISDIR: a kernel that does not know O_TMPFILE).
bool unnamed_files_refused(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

std::expected<TempFile, IoError> TempFile::create_in(const std::filesystem::path& folder) {
    UniqueFd fd;
    auto named =
        make_named_temporary(folder, kTemporaryFile, [&fd](const std::filesystem::path& path) {
            fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            return fd ? 0 : errno;
        });
    if (!named) {
        return std::unexpected(named.error());
    }
    return TempFile(std::move(named->first), std::move(fd), std::move(named->second));
}

std::expected<std::optional<TempFile>, IoError> TempFile::create_nameable_in(
    const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) {
        return TempFile({}, std::move(fd), UniqueFd());
    }
    if (unnamed_files_refused(errno)) {
        return std::nullopt;
    }
    return std::unexpected(IoError::from_errno(errno));
}

std::expected<TempFile, IoError> TempFile::create_unnamed_in(const std::filesystem::path& folder) {
    auto unnamed = create_nameable_in(folder);
    if (!unnamed) {
        return std::unexpected(unnamed.error());
    }
    if (*unnamed) {
        return std::move(**unnamed);
    }
    // File systems without unnamed files: the name lives only until the unlink below, and a
    // run killed in between leaves an unlocked file that the next run removes.
    auto named = create_in(folder);
    if (!named) {
        return named;
    }
    named->discard_name();
    return named;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      lock_fd_(std::move(other.lock_fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
        lock_fd_ = std::move(other.lock_fd_);
    }
    return *this;
}

TempFile::~TempFile() {
    discard();
}

std::expected<void, IoError> TempFile::close() {
    return fd_.close();
}

// Links the unnamed file under a fresh name of `folder`. Through /proc rather than
// AT_EMPTY_PATH, which needs a capability; the latter only where /proc is missing.
std::expected<void, IoError> TempFile::give_name(const std::filesystem::path& folder) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    auto named =
        make_named_temporary(folder, kTemporaryFile, [&](const std::filesystem::path& path) {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno == ENOENT &&
                 ::linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)) {
                return 0;
            }
            return errno;
        });
    if (!named) {
        return std::unexpected(named.error());
    }
    path_ = std::move(named->first);
    lock_fd_ = std::move(named->second);
    return {};
}

std::expected<void, IoError> TempFile::persist_as(const std::filesystem::path& target) {
    if (path_.empty() && fd_) {
        if (auto named = give_name(folder_of(target)); !named) {
            discard();
            return named;
        }
    }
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
    fd_.reset();
    discard_name();
}

UniqueFd TempFile::abandon() noexcept {
    discard_name();
    return std::move(fd_);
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
    lock_fd_.reset();
}

std::expected<TempDir, IoError> TempDir::create_in(const std::filesystem::path& folder) {
    UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        return std::unexpected(IoError::from_errno(errno));
    }
    auto named = make_named_temporary(
        folder, kTemporaryFolder, [&parent](const std::filesystem::path& path) {
            return ::mkdirat(parent.get(), path.filename().c_str(), 0700) == 0 ? 0 : errno;
        });
    if (!named) {
        return std::unexpected(named.error());
    }
    TempDir made(std::move(named->first), std::move(parent), std::move(named->second));
    // Ours, and where it was made: a folder of someone else's put in its place between the
    // creation and the lock is refused.
    struct stat own {};
    if (::fstat(made.fd(), &own) != 0 || own.st_uid != ::geteuid() || !made.still_named()) {
        return std::unexpected(IoError::custom(IoErrorKind::Other, std::string(kFolderReplaced)));
    }
    return made;
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      parent_fd_(std::move(other.parent_fd_)),
      lock_fd_(std::move(other.lock_fd_)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        parent_fd_ = std::move(other.parent_fd_);
        lock_fd_ = std::move(other.lock_fd_);
    }
    return *this;
}

TempDir::~TempDir() {
    discard();
}

bool TempDir::holds_folder(const char* name) const noexcept {
    struct stat own {};
    struct stat named {};
    return ::fstat(lock_fd_.get(), &own) == 0 &&
           ::fstatat(parent_fd_.get(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(named.st_mode) && same_object(own, named);
}

std::expected<void, IoError> TempDir::rename_to(const std::string& name, std::uint32_t mode) {
    const auto replaced = [] {
        return std::unexpected(IoError::custom(IoErrorKind::Other, std::string(kFolderReplaced)));
    };
    if (!still_named()) {
        return replaced();
    }
    if (::renameat(parent_fd_.get(), path_.filename().c_str(), parent_fd_.get(), name.c_str()) !=
        0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    // Swapped between the look and the rename: what moved is not ours, and the folder, wherever
    // it went, is still ours to empty.
    if (!holds_folder(name.c_str())) {
        return replaced();
    }
    const int set = ::fchmod(lock_fd_.get(), mode);
    const int error = errno;
    release();
    if (set != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    return {};
}

void TempDir::release() noexcept {
    if (!path_.empty()) {
        forget_path();
        lock_fd_.reset();
        parent_fd_.reset();
    }
}

void TempDir::discard() noexcept {
    if (path_.empty()) {
        return;
    }
    const std::filesystem::path path = forget_path();
    struct stat own {};
    const bool known = ::fstat(lock_fd_.get(), &own) == 0;
    const bool removed = known && holds_folder(path.filename().c_str()) &&
                         remove_folder_tree_at(parent_fd_.get(), path.filename().c_str(), &own);
    // Moved away by someone: its name holds something else, but its content is still reached
    // through its own descriptor.
    if (!removed && known) {
        for (;;) {
            std::optional<std::string> folder;
            if (!remove_files_of(lock_fd_.get(), folder) || !folder ||
                !remove_folder_tree_at(lock_fd_.get(), folder->c_str(), nullptr)) {
                break;
            }
        }
    }
    lock_fd_.reset();
    parent_fd_.reset();
}

std::filesystem::path TempDir::forget_path() noexcept {
    LiveTemporaries& live = live_temporaries();
    std::lock_guard lock(live.mutex);
    forget(live.folders, path_);
    return std::exchange(path_, {});
}

}  // namespace kestrune
