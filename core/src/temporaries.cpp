#include "temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tree_removal.h"

namespace kestrune {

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

// Our temporaries: the prefix and exactly kTempNameRandomLength alphanumerics.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempNameRandomLength) {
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

// Removes the entry `name` of `dir_fd` when it is a temporary of ours (our name, our user) that
// no live owner holds locked. Links are never followed.
void remove_if_stale(int dir_fd, std::string_view name, uid_t me) noexcept {
    const bool file = is_temporary_name(name, kTempFilePrefix);
    if (!file && !is_temporary_name(name, kTempDirPrefix)) {
        return;
    }
    struct stat st {};
    if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me ||
        !(file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) {
        return;
    }
    const UniqueFd fd(
        ::openat(dir_fd, name.data(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (file ? 0 : O_DIRECTORY)));
    if (!fd) {
        return;
    }
    struct stat held {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 &&
        same_object(held, st)) {
        if (file) {
            ::unlinkat(dir_fd, name.data(), 0);
        } else {
            remove_folder_tree_at(dir_fd, name.data(), &held);
        }
    }
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder) noexcept {
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return;
    }
    const uid_t me = ::geteuid();
    FolderLister lister;
    // A listing that fails leaves the rest to a later run.
    static_cast<void>(for_each_folder_entry(lister, dir.get(), [&](const FolderEntry& entry) {
        remove_if_stale(dir.get(), entry.name, me);
        return true;
    }));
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
        auto suffix = random_alphanumeric(kTempNameRandomLength);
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
        remove_folder_content(lock_fd_.get());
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
