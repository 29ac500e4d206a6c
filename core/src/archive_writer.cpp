// The archive writer: the walk over the inputs and the builder that compresses and writes them.
#include "archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

#include "archive_layout.h"
#include "compress.h"
#include "path_text.h"
#include "utf8.h"
#include "work_pool.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 65535;
constexpr std::uint32_t kDefaultMode = 0644;

std::string error_text(int error) {
    return IoError::from_errno(error).display();
}

IoError too_many_entries() {
    return IoError::custom(IoErrorKind::Other,
                           "trop d'entrées pour une archive (plus de " +
                               std::to_string(std::numeric_limits<std::uint32_t>::max()) + ")");
}

constexpr std::string_view kArchiving = "archiver";

IoError source_shrank() {
    return IoError::custom(IoErrorKind::UnexpectedEof, std::string(kSourceShrank));
}

// The system's refusal to open or read a source names it; the engine's own failures (a source
// that shrank, memory) do not.
ArchiveError read_failure(const fs::path& source, IoError error) {
    if (error.os_error == 0) {
        return ArchiveError::from_io(std::move(error));
    }
    return ArchiveError::source_unreadable(source, std::move(error));
}

// Every object of the walk is opened by its one name in its folder's descriptor, the chosen
// inputs by their paths. Past this many folders on the way down, the walk gives up the
// descriptor of a folder it is below, and takes it again from the ".." of the folder it comes
// back from: open folders do not pile up with the depth.
constexpr std::size_t kHeldFolders = 64;

// What sits at a name the walk saw when it is opened.
enum class Found {
    Seen,      // the very object the walk saw
    Link,      // a symbolic link, never followed
    Replaced,  // another object: the one the walk saw has gone from that name
};

struct Opened {
    Found found = Found::Seen;
    UniqueFd fd;          // Seen only
    struct stat st = {};  // Seen only
};

// Opens `name` of `dir_fd` (or the path `name`, with AT_FDCWD) without following a link,
// without waiting on a FIFO, and checks that it is the folder or regular file (`kind`) the walk
// saw as `seen`.
std::expected<Opened, IoError> open_seen(int dir_fd, const char* name, mode_t kind, FileId seen) {
    Opened opened;
    // O_NONBLOCK stays set: it changes nothing for the folders and regular files kept, and
    // anything else is closed unread. Clearing it would cost two calls per entry.
    opened.fd = UniqueFd(::openat(dir_fd, name,
                                  O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW |
                                      (kind == S_IFDIR ? O_DIRECTORY : 0)));
    if (!opened.fd) {
        const int error = errno;
        struct stat now {};
        if (error == ELOOP ||
            (error == ENOTDIR && ::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(now.st_mode))) {
            opened.found = Found::Link;
            return opened;
        }
        if (error == ENOTDIR) {
            opened.found = Found::Replaced;
            return opened;
        }
        return std::unexpected(IoError::from_errno(error));
    }
    if (::fstat(opened.fd.get(), &opened.st) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    if ((opened.st.st_mode & S_IFMT) != kind ||
        FileId{opened.st.st_dev, opened.st.st_ino} != seen) {
        opened.fd.reset();
        opened.found = Found::Replaced;
    }
    return opened;
}

// The warning for an object found in place of the one the walk saw: the walk's own for a link
// or for an entry that has vanished.
std::string warning_for(Found found) {
    return found == Found::Link ? std::string(kWarnSymlink)
                                : std::string(kWarnInaccessible) + error_text(ENOENT);
}

// The names in the folder `fd`, read straight from its descriptor: no second descriptor nor
// stream for listing it. Not inlined: its buffer must not sit in every frame of the recursive
// walk.
[[gnu::noinline]] std::expected<void, IoError> list_names(int fd, std::vector<std::string>& names) {
    alignas(dirent64) std::array<char, 32 * 1024> buffer;
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
        if (got < 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        if (got == 0) {
            return {};
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
    }
}

// A child of a folder as the walk saw it: its own status, or the error that gave. Its path and
// archive name are made from its folder's when needed: held for every child of every folder on
// the way down, they would grow with the square of the depth.
struct Child {
    std::string name;
    mode_t mode = 0;
    FileId id;
    std::uint64_t size = 0;
    int stat_error = 0;
};

// A folder's children, in the byte order of their names.
using Listing = std::expected<std::vector<Child>, IoError>;

// The children of the folder `fd`.
Listing list_folder(int fd) {
    std::vector<std::string> names;
    if (auto listed = list_names(fd, names); !listed) {
        return std::unexpected(listed.error());
    }
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    std::ranges::stable_sort(names);
    std::vector<Child> children;
    children.reserve(names.size());
    for (auto& name : names) {
        struct stat st {};
        const int error = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
        children.push_back({std::move(name), st.st_mode, FileId{st.st_dev, st.st_ino},
                            static_cast<std::uint64_t>(st.st_size), error});
    }
    return children;
}

// A folder held open while the walk or the work on its files needs it.
using FolderFd = std::shared_ptr<const UniqueFd>;

FolderFd hold(UniqueFd fd) {
    return std::make_shared<const UniqueFd>(std::move(fd));
}

struct Ahead;

// A folder's children, and the first of its child folders already on their way.
struct Listed {
    Listing children;
    std::vector<Ahead> ahead;
    std::size_t next = 0;  // where the search for more folders to take ahead goes on
};

// A child folder opened as the walk saw it, and when that is the folder, its descriptor and
// listing.
struct Opening {
    std::expected<Opened, IoError> opened;
    FolderFd fd;
    std::optional<Listed> listed;
};

// A child folder opened and listed on another thread before the walk reaches it, or by the
// walk itself when no thread has started on it: whichever claims it first.
struct Ahead {
    std::size_t index = 0;  // among its parent's children
    FolderFd parent;
    std::shared_ptr<std::atomic<bool>> claimed;
    std::future<Opening> done;
    std::atomic<std::size_t>* held = nullptr;

    Ahead() = default;
    Ahead(Ahead&& other) noexcept
        : index(other.index),
          parent(std::move(other.parent)),
          claimed(std::move(other.claimed)),
          done(std::move(other.done)),
          held(std::exchange(other.held, nullptr)) {}
    Ahead& operator=(Ahead&&) = delete;
    ~Ahead() {
        if (held != nullptr) {
            held->fetch_sub(1, std::memory_order_relaxed);
        }
    }
};

// Opens and lists child folders before the walk reaches them, on threads of their own (behind
// the compression's tasks they would keep the walk waiting); each listing does the same for
// the first folders it finds, so that a descent does not wait either. These calls, and the
// status of every entry, are most of the walk's time. Bounded in all, since each folder taken
// ahead holds its parent's descriptor; the tasks own what they use, so that none has to be
// waited for.
class Lookahead {
  public:
    static constexpr std::size_t kPerFolder = 8;  // as the walk goes through a folder
    static constexpr std::size_t kByListing = 2;  // by each listing, for the descent
    static constexpr std::size_t kInAll = 128;
    static constexpr unsigned kThreads = 4;

    explicit Lookahead(unsigned threads) : pool_(std::min(kThreads, threads)) {}

    // Hands out the child folders from `from` on, while fewer than `limit` are `waiting` and
    // the bound in all allows; returns where the search stopped.
    std::size_t hand_out(const FolderFd& parent, const std::vector<Child>& children,
                         std::size_t from, std::size_t limit, std::vector<Ahead>& ahead,
                         std::size_t waiting) {
        std::size_t next = from;
        for (; next < children.size() && waiting < limit; ++next) {
            const Child& child = children[next];
            if (child.stat_error != 0 || !S_ISDIR(child.mode) || !utf8::is_valid(child.name)) {
                continue;
            }
            if (held_.fetch_add(1, std::memory_order_relaxed) >= kInAll) {
                held_.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
            Ahead& taken = ahead.emplace_back();
            taken.held = &held_;
            ++waiting;
            taken.index = next;
            taken.parent = parent;
            taken.claimed = std::make_shared<std::atomic<bool>>(false);
            taken.done = pool_.submit(
                [this, parent, claimed = taken.claimed, child = Child(child)] {
                    return claimed->exchange(true) ? Opening{} : open_and_list(parent, child);
                },
                Urgency::Urgent);
        }
        return next;
    }

    // The child folder `child`, taken ahead as `ahead`.
    Opening opening_of(Ahead& ahead, const Child& child) {
        return ahead.claimed->exchange(true) ? ahead.done.get()
                                             : open_and_list(ahead.parent, child);
    }

  private:
    Opening open_and_list(const FolderFd& parent, const Child& child) {
        Opening opening{open_seen(parent->get(), child.name.c_str(), S_IFDIR, child.id), nullptr,
                        std::nullopt};
        if (!opening.opened || opening.opened->found != Found::Seen) {
            return opening;
        }
        opening.fd = hold(std::move(opening.opened->fd));
        Listed& listed = opening.listed.emplace(Listed{list_folder(opening.fd->get()), {}, 0});
        if (listed.children) {
            listed.next = hand_out(opening.fd, *listed.children, 0, kByListing, listed.ahead, 0);
        }
        return opening;
    }

    std::atomic<std::size_t> held_{0};
    WorkPool pool_;
};

// Appends `name` to `path` as std::filesystem::path's "/" does.
void append_name(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
}

// The walk runs down the tree without recursion, so that no depth exhausts a thread's stack. It
// keeps one path and one archive name, of the folder it is in, and makes a child's from them.
struct Walk {
    // Each entry comes with the descriptor of the folder holding it; a chosen input has none. A
    // failure ends the walk with it.
    std::function<std::expected<void, ArchiveError>(ArchiveEntry&&, std::string&& source,
                                                    const FolderFd&)>
        emit;
    std::vector<ArchiveWarning>& warnings;
    std::uint64_t count = 0;
    Lookahead* lookahead = nullptr;  // none: each folder is opened and listed in its turn

    // A folder on the way down: its listing, how far the walk is in it, and how long its path
    // and archive name are.
    struct Frame {
        Listed listed;
        FolderFd fd;  // given up past the bound while the walk is deeper
        FileId id;
        std::size_t path_size = 0;
        std::size_t name_size = 0;
        std::size_t index = 0;  // the next child to take
        std::size_t first = 0;  // the first of `listed.ahead` not yet taken
    };

    std::string path_;  // of the folder walked
    std::string name_;  // its archive name
    std::vector<Frame> frames_;

    // `entry` goes without its source, given as text: a path parsed into its components costs
    // as much again per folder of its depth, and only a warning or a failure needs it.
    std::expected<void, ArchiveError> append(ArchiveEntry entry, std::string source,
                                             const FolderFd& folder) {
        if (count >= std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(ArchiveError::from_io(too_many_entries()));
        }
        ++count;
        return emit(std::move(entry), std::move(source), folder);
    }

    std::string child_path_text(std::string_view name) const {
        std::string path = path_;
        append_name(path, name);
        return path;
    }
    fs::path child_path(std::string_view name) const { return child_path_text(name); }

    // Walks the folder `fd` at `path`, named `name` in the archive and seen as `id`.
    std::expected<void, ArchiveError> walk_tree(std::string path, std::string name, FolderFd fd,
                                                FileId id,
                                                std::optional<Listed> listed = std::nullopt) {
        path_ = std::move(path);
        name_ = std::move(name);
        frames_.clear();
        if (auto ok = enter(std::move(fd), id, std::move(listed)); !ok) {
            return ok;
        }
        while (!frames_.empty()) {
            if (auto ok = step(); !ok) {
                return ok;
            }
        }
        return {};
    }

    // Makes the folder `fd`, whose path and name are the walk's now, the one walked, listing it
    // unless that was done ahead.
    std::expected<void, ArchiveError> enter(FolderFd fd, FileId id, std::optional<Listed> listed) {
        if (!listed) {
            listed.emplace(Listed{list_folder(fd->get()), {}, 0});
        }
        if (!listed->children) {
            return std::unexpected(read_failure(path_, listed->children.error()));
        }
        const std::size_t next = listed->next;
        frames_.push_back({std::move(*listed), std::move(fd), id, path_.size(), name_.size()});
        frames_.back().listed.next = next;
        // The first folder stays open: what the walk goes back to should a ".." lead elsewhere.
        if (frames_.size() > kHeldFolders + 1) {
            frames_[frames_.size() - 1 - kHeldFolders].fd.reset();
        }
        return {};
    }

    // Takes the next child of the folder walked, or goes back up when there is none.
    std::expected<void, ArchiveError> step() {
        Frame& top = frames_.back();
        std::vector<Child>& children = *top.listed.children;
        if (top.index == children.size()) {
            return leave();
        }
        const std::size_t index = top.index++;
        const Child& child = children[index];
        std::vector<Ahead>& ahead = top.listed.ahead;
        if (lookahead != nullptr) {
            top.listed.next =
                lookahead->hand_out(top.fd, children, std::max(top.listed.next, index + 1),
                                    Lookahead::kPerFolder, ahead, ahead.size() - top.first);
        }
        if (child.stat_error != 0) {
            warnings.push_back({child_path(child.name),
                                std::string(kWarnInaccessible) + error_text(child.stat_error)});
            return {};
        }
        if (S_ISLNK(child.mode)) {
            warnings.push_back({child_path(child.name), std::string(kWarnSymlink)});
            return {};
        }
        if (!utf8::is_valid(child.name)) {
            warnings.push_back({child_path(child.name), std::string(kWarnNotUtf8)});
            return {};
        }
        std::optional<Opening> done;
        if (top.first < ahead.size() && ahead[top.first].index == index) {
            done = lookahead->opening_of(ahead[top.first], child);
            if (++top.first == ahead.size()) {
                ahead.clear();
                top.first = 0;
            }
        }
        if (S_ISDIR(child.mode)) {
            return descend(child, std::move(done));
        }
        if (!S_ISREG(child.mode)) {
            warnings.push_back({child_path(child.name), std::string(kWarnSpecial)});
            return {};
        }
        std::string name = name_;
        name += '/';
        name += child.name;
        return append({std::move(name), {}, false, child.id, 0, child.size},
                      child_path_text(child.name), top.fd);
    }

    // Opens the child folder `child` (unless that is `done`), appends it and makes it the one
    // walked.
    std::expected<void, ArchiveError> descend(const Child& child, std::optional<Opening> done) {
        auto opened =
            done ? std::move(done->opened)
                 : open_seen(frames_.back().fd->get(), child.name.c_str(), S_IFDIR, child.id);
        if (!opened) {
            return std::unexpected(read_failure(child_path(child.name), opened.error()));
        }
        if (opened->found != Found::Seen) {
            warnings.push_back({child_path(child.name), warning_for(opened->found)});
            return {};
        }
        const FileId id = child.id;
        append_name(path_, child.name);
        name_ += '/';
        name_ += child.name;
        if (auto ok = append({.name = name_,
                              .is_dir = true,
                              .id = id,
                              .mode = static_cast<std::uint32_t>(opened->st.st_mode)},
                             path_, nullptr);
            !ok) {
            return ok;
        }
        if (done) {
            return enter(std::move(done->fd), id, std::move(done->listed));
        }
        return enter(hold(std::move(opened->fd)), id, std::nullopt);
    }

    // Goes back to the parent of the folder walked, taking the parent's descriptor again from
    // this folder's ".." if it was given up.
    std::expected<void, ArchiveError> leave() {
        const FolderFd below = std::move(frames_.back().fd);
        frames_.pop_back();
        if (frames_.empty()) {
            return {};
        }
        Frame& parent = frames_.back();
        path_.resize(parent.path_size);
        name_.resize(parent.name_size);
        if (parent.fd) {
            return {};
        }
        auto opened = open_seen(below->get(), "..", S_IFDIR, parent.id);
        if (opened && opened->found == Found::Seen) {
            parent.fd = hold(std::move(opened->fd));
            return {};
        }
        return reach_again();
    }

    // The folder walked, found again name by name from the first one: the folder below it has
    // moved since the walk entered it. Each folder on the way must be the one seen.
    std::expected<void, ArchiveError> reach_again() {
        FolderFd at = frames_.front().fd;
        for (std::size_t depth = 1; depth < frames_.size(); ++depth) {
            Frame& frame = frames_[depth];
            const std::size_t from = frames_[depth - 1].name_size + 1;
            const std::string name = name_.substr(from, frame.name_size - from);
            auto opened = open_seen(at->get(), name.c_str(), S_IFDIR, frame.id);
            if (!opened || opened->found != Found::Seen) {
                const fs::path path = path_.substr(0, frame.path_size);
                return std::unexpected(read_failure(
                    path, opened ? IoError::from_errno(ENOENT) : std::move(opened.error())));
            }
            at = hold(std::move(opened->fd));
        }
        frames_.back().fd = std::move(at);
        return {};
    }

    // A chosen input whose own status is `st` and whose name in the archive is `name`.
    std::expected<void, ArchiveError> take_input(const fs::path& input, const struct stat& st,
                                                 std::string name) {
        const FileId id{st.st_dev, st.st_ino};
        if (S_ISDIR(st.st_mode)) {
            auto opened = open_seen(AT_FDCWD, input.c_str(), S_IFDIR, id);
            if (!opened) {
                return std::unexpected(read_failure(input, opened.error()));
            }
            if (opened->found != Found::Seen) {
                warnings.push_back({input, warning_for(opened->found)});
                return {};
            }
            if (auto ok = append({.name = name,
                                  .is_dir = true,
                                  .id = id,
                                  .mode = static_cast<std::uint32_t>(opened->st.st_mode)},
                                 input.native(), nullptr);
                !ok) {
                return ok;
            }
            return walk_tree(input.native(), std::move(name), hold(std::move(opened->fd)), id);
        }
        if (!S_ISREG(st.st_mode)) {
            warnings.push_back({input, std::string(kWarnSpecial)});
            return {};
        }
        return append({std::move(name), {}, false, id, 0, static_cast<std::uint64_t>(st.st_size)},
                      input.native(), nullptr);
    }

    // The chosen inputs in the caller's order, each folder walked as it comes.
    std::expected<void, ArchiveError> walk_inputs(std::span<const fs::path> inputs) {
        for (const fs::path& input : inputs) {
            struct stat st {};
            if (::lstat(input.c_str(), &st) != 0) {
                warnings.push_back({input, std::string(kWarnInaccessible) + error_text(errno)});
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                warnings.push_back({input, std::string(kWarnSymlink)});
                continue;
            }
            auto name = path_text::file_name(input.native());
            if (!name || !utf8::is_valid(*name)) {
                warnings.push_back({input, std::string(kWarnNotUtf8)});
                continue;
            }
            if (auto ok = take_input(input, st, std::move(*name)); !ok) {
                return ok;
            }
        }
        return {};
    }
};

class EntryFeed;

// An entry's share of the feed's bounds, given back when the writer is done with the entry.
class FeedShare {
  public:
    FeedShare() = default;
    FeedShare(EntryFeed* feed, std::size_t bytes, bool folder)
        : feed_(feed), bytes_(bytes), folder_(folder) {}
    FeedShare(FeedShare&& other) noexcept
        : feed_(std::exchange(other.feed_, nullptr)),
          bytes_(other.bytes_),
          folder_(other.folder_) {}
    FeedShare& operator=(FeedShare&& other) noexcept {
        if (this != &other) {
            give_back();
            feed_ = std::exchange(other.feed_, nullptr);
            bytes_ = other.bytes_;
            folder_ = other.folder_;
        }
        return *this;
    }
    ~FeedShare() { give_back(); }

  private:
    void give_back() noexcept;

    EntryFeed* feed_ = nullptr;
    std::size_t bytes_ = 0;
    bool folder_ = false;
};

// An entry of the walk, with the number of warnings the walk had given before it: where a
// warning about the entry found later goes among them. A file is opened by its name in
// `folder`, or by its path when it is a chosen input.
struct FedEntry {
    ArchiveEntry entry;  // without its source
    std::string source;
    std::size_t warnings_before = 0;
    FolderFd folder;
    FeedShare share;
};

// The name a worker opens a file entry by, in its folder's descriptor, or its path.
int dir_of(const FedEntry& fed) {
    return fed.folder ? fed.folder->get() : AT_FDCWD;
}
const char* name_in_dir(const FedEntry& fed) {
    const std::string& name = fed.entry.name;
    return fed.folder ? name.c_str() + name.rfind('/') + 1 : fed.source.c_str();
}

// Entries handed from the walk, which runs on its own thread ahead of the writer, to the
// writer, in walk order. An entry counts against the bounds below from the walk's push until
// the writer is done with it: a walk that runs ahead of slow reads holds only so many entries,
// bytes of names and paths, and descriptors of the folders their files are opened from.
class EntryFeed {
  public:
    enum class Wait { Yes, No };

    static constexpr std::size_t kEntries = 8192;
    static constexpr std::size_t kBytes = 8 << 20;  // names, paths and the entries themselves
    // Runs of files of one folder: each holds its folder's descriptor, beside the walk's
    // kHeldFolders and the lookahead's kInAll: about 330 descriptors at most in all, far below
    // the usual limit of 1024. Fewer starve the workers on trees of small folders.
    static constexpr std::size_t kFolders = 128;
    static constexpr std::size_t kBytesPerEntry = sizeof(FedEntry);

    // Waits while the entries in flight are at a bound; an entry alone always goes.
    void push(ArchiveEntry&& entry, std::string&& source, const FolderFd& folder,
              std::size_t warnings_before) {
        const std::size_t bytes = kBytesPerEntry + entry.name.size() + source.size();
        {
            std::unique_lock lock(mutex_);
            const bool new_folder = folder && folder != last_folder_;
            room_.wait(lock, [&] { return abandoned_ || fits(bytes, new_folder); });
            if (abandoned_) {
                return;
            }
            if (new_folder) {
                last_folder_ = folder;
            }
            ++held_entries_;
            held_bytes_ += bytes;
            held_folders_ += new_folder ? 1 : 0;
            entries_.push_back({std::move(entry), std::move(source), warnings_before, folder,
                                FeedShare(this, bytes, new_folder)});
        }
        changed_.notify_one();
    }

    void finish(std::expected<void, ArchiveError> outcome) {
        {
            std::lock_guard lock(mutex_);
            outcome_ = std::move(outcome);
        }
        changed_.notify_all();
    }

    // The writer takes no more: the walk goes on to its end (its failure comes first), but
    // keeps nothing.
    void abandon() {
        std::deque<FedEntry> dropped;
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
            dropped.swap(entries_);
        }
        room_.notify_all();
    }

    // The next entry; nothing when none is ready (and `wait` is No), at the walk's end, or as
    // soon as the walk has failed.
    std::optional<FedEntry> next(Wait wait) {
        std::unique_lock lock(mutex_);
        if (wait == Wait::Yes) {
            changed_.wait(lock, [this] { return outcome_ || !entries_.empty(); });
        }
        if (entries_.empty() || (outcome_ && !*outcome_)) {
            return std::nullopt;
        }
        FedEntry entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

    // Whether an entry is ready or the walk has ended, waiting at most `most` for either.
    bool ready_within(std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, most, [this] { return outcome_ || !entries_.empty(); });
    }

    // Waits for the walk's end.
    std::expected<void, ArchiveError> outcome() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return outcome_.has_value(); });
        return *outcome_;
    }

    void give_back(std::size_t bytes, bool folder) {
        {
            std::lock_guard lock(mutex_);
            --held_entries_;
            held_bytes_ -= bytes;
            held_folders_ -= folder ? 1 : 0;
        }
        room_.notify_one();
    }

  private:
    bool fits(std::size_t bytes, bool new_folder) const {
        return held_entries_ == 0 || (held_entries_ < kEntries && held_bytes_ + bytes <= kBytes &&
                                      (!new_folder || held_folders_ < kFolders));
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // for the writer
    std::condition_variable room_;     // for the walk
    std::deque<FedEntry> entries_;
    std::optional<std::expected<void, ArchiveError>> outcome_;
    std::size_t held_entries_ = 0;
    std::size_t held_bytes_ = 0;
    std::size_t held_folders_ = 0;
    FolderFd last_folder_;
    bool abandoned_ = false;
};

void FeedShare::give_back() noexcept {
    if (feed_ != nullptr) {
        std::exchange(feed_, nullptr)->give_back(bytes_, folder_);
    }
}

// What a worker made of one file entry.
struct CompressedFile {
    enum class Status { Done, Large, Skipped, Failed };
    Status status = Status::Done;
    SecretBytes data;  // compressed content: stored blocks hold it verbatim
    IoError error;
    std::string warning;  // Skipped
    // The opened file's mode, read by the worker to spare the writing thread a system call.
    std::uint32_t mode = kDefaultMode;
    // Large: the file as the worker opened it, and its length then.
    UniqueFd source;
    std::uint64_t size = 0;

    static CompressedFile failed(IoError error) {
        CompressedFile file;
        file.status = Status::Failed;
        file.error = std::move(error);
        return file;
    }
};

// Reads all of `out` from `offset`; a regular file that ends first has shrunk since it was
// opened.
std::expected<void, IoError> read_sized(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    auto n = read_full_at(fd, offset, out);
    if (!n) {
        return std::unexpected(n.error());
    }
    if (*n != out.size()) {
        return std::unexpected(source_shrank());
    }
    return {};
}

// Only the regular file the walk saw is read: a link or another object now in its place is
// skipped with a warning. It is stored at the length it has when opened: bytes it gains later
// are not read, and losing some fails. Content of at most one block is compressed whole here;
// a larger file is left open, to be cut into blocks compressed in parallel.
CompressedFile open_and_compress_if_small(int dir_fd, const char* name, FileId seen) {
    auto opened = open_seen(dir_fd, name, S_IFREG, seen);
    if (!opened) {
        return CompressedFile::failed(opened.error());
    }
    CompressedFile file;
    if (opened->found != Found::Seen) {
        file.status = CompressedFile::Status::Skipped;
        file.warning = warning_for(opened->found);
        return file;
    }
    file.mode = static_cast<std::uint32_t>(opened->st.st_mode);
    file.size = static_cast<std::uint64_t>(opened->st.st_size);
    if (file.size > kCompressBlockSize) {
        file.status = CompressedFile::Status::Large;
        file.source = std::move(opened->fd);
        return file;
    }
    SecretBytes content(static_cast<std::size_t>(file.size));
    if (auto ok = read_sized(opened->fd.get(), content, 0); !ok) {
        return CompressedFile::failed(ok.error());
    }
    auto compressed = compress_whole(content);
    if (!compressed) {
        return CompressedFile::failed(compressed.error());
    }
    file.data = std::move(*compressed);
    return file;
}

// A file entry, opened and compressed whole or left open as above. Nothing may escape a worker:
// an allocation failure is the entry's I/O error.
CompressedFile open_file_entry(int dir_fd, const char* name, FileId seen) {
    return unless_out_of_memory(kArchiving,
                                [&] { return open_and_compress_if_small(dir_fd, name, seen); });
}

// Block `index` of a file opened as large, compressed; empty past the file's end as opened
// (or when it was not opened as large). The opening is a task queued before this one, so it
// has at least started by the time this one waits for it.
std::expected<SecretBytes, IoError> compress_large_block(
    const std::shared_future<CompressedFile>& opened, std::uint64_t index) {
    return unless_out_of_memory(kArchiving, [&]() -> std::expected<SecretBytes, IoError> {
        const CompressedFile& file = opened.get();
        const std::uint64_t offset = index * kCompressBlockSize;
        if (file.status != CompressedFile::Status::Large || offset >= file.size) {
            return SecretBytes{};
        }
        SecretBytes block(static_cast<std::size_t>(
            std::min<std::uint64_t>(kCompressBlockSize, file.size - offset)));
        if (auto ok = read_sized(file.source.get(), block, offset); !ok) {
            return std::unexpected(ok.error());
        }
        return compress_block(block);
    });
}

std::uint64_t blocks_of(std::uint64_t size) {
    return (size + kCompressBlockSize - 1) / kCompressBlockSize;
}

// A warning about an entry that the walk had taken, found when the entry was opened, and the
// number of the walk's own warnings that come before it.
struct LateWarning {
    std::size_t warnings_before;
    ArchiveWarning warning;
};

// The walk's warnings with the later ones in walk order among them.
std::vector<ArchiveWarning> merged(std::vector<ArchiveWarning> walked,
                                   std::vector<LateWarning> late) {
    if (late.empty()) {
        return walked;
    }
    std::vector<ArchiveWarning> all;
    all.reserve(walked.size() + late.size());
    std::size_t next = 0;
    for (auto& [before, warning] : late) {
        for (; next < before; ++next) {
            all.push_back(std::move(walked[next]));
        }
        all.push_back(std::move(warning));
    }
    for (; next < walked.size(); ++next) {
        all.push_back(std::move(walked[next]));
    }
    return all;
}

// Work handed to the pool ahead of the writing is bounded by the bytes it reads, the sum of
// what the walk saw (at most a block per file) and a share per entry, so that neither a run of
// large files nor one of empty ones holds more than this much. Small files go in batches, so
// that a task is not mostly the cost of handing it over.
constexpr std::uint64_t kBytesAheadPerThread = 4 * kCompressBlockSize;
constexpr std::uint64_t kCostPerEntry = 512;
constexpr std::uint64_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchEntries = 64;

// Workers when the caller leaves the choice: one per core, and no fewer than this. Opening and
// reading small files is mostly waiting on the system: on one core, four workers build a tree
// of small files in a third less time than one, and on two a little less than two.
constexpr unsigned kLeastChosenWorkers = 4;

unsigned workers_for(unsigned threads) {
    return threads != 0 ? threads : std::max(kLeastChosenWorkers, WorkPool::resolve(0));
}

// A DEFLATE match stands for at most 258 bytes and takes at least two bits: no stream is
// shorter than its content divided by this.
constexpr std::uint64_t kMostDeflateRatio = 258 * 8 / 2;

// The restore's limits, passed while building: the message names the limit and the source.
ArchiveError too_many_entries_to_restore(const ExtractLimits& limits, const std::string& at) {
    return ArchiveError::limit_exceeded(
        "nombre d'entrées dépasse la limite autorisée à l'extraction (" +
        std::to_string(limits.max_entries) + ") à partir de " + at);
}
ArchiveError entry_too_large_to_restore(const ExtractLimits& limits, const std::string& source) {
    return ArchiveError::limit_exceeded("taille compressée de " + source +
                                        " dépasse la limite par entrée autorisée à l'extraction (" +
                                        std::to_string(limits.max_entry_compressed_bytes) +
                                        " octets)");
}
ArchiveError total_too_large_to_restore(const ExtractLimits& limits, const std::string& source) {
    return ArchiveError::limit_exceeded(
        "taille totale dépasserait la limite autorisée à l'extraction (" +
        std::to_string(limits.max_total_bytes) + " octets) en ajoutant " + source);
}

std::uint64_t work_of(const ArchiveEntry& entry) {
    return BuildProgress::kEntryWork + (entry.is_dir ? 0 : entry.size);
}

// What the walk has seen, for the progress and the limits, and the writer's word that the walk
// may stop.
struct WalkTally {
    std::atomic<std::uint64_t> work{0};
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    // The walk's thread only.
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    // Refuses at once what the lengths the walk saw already put past a limit; the writer checks
    // again what it actually stores.
    std::expected<void, ArchiveError> admit(const ArchiveEntry& entry, const std::string& source,
                                            const ExtractLimits& limits) {
        if (stop.load(std::memory_order_relaxed)) {
            return std::unexpected(ArchiveError::cancelled());
        }
        if (++entries > limits.max_entries) {
            return std::unexpected(too_many_entries_to_restore(limits, source));
        }
        if (!entry.is_dir) {
            if (entry.size / kMostDeflateRatio > limits.max_entry_compressed_bytes) {
                return std::unexpected(entry_too_large_to_restore(limits, source));
            }
            if (entry.size > limits.max_total_bytes - bytes) {
                return std::unexpected(total_too_large_to_restore(limits, source));
            }
            bytes += entry.size;
        }
        work.fetch_add(work_of(entry), std::memory_order_relaxed);
        return {};
    }
};

class ArchiveBuilder {
  public:
    ArchiveBuilder(EntryFeed& feed, ByteWriter& writer, const BuildOptions& options,
                   const WalkTally& tally)
        : feed_(feed),
          writer_(writer),
          pool_(workers_for(options.threads)),
          budget_(pool_.size() * kBytesAheadPerThread),
          front_blocks_(pool_.size() + 2),
          options_(options),
          tally_(tally) {}
    // Whatever made the writing stop, the walk must not wait for it.
    ~ArchiveBuilder() { feed_.abandon(); }
    ArchiveBuilder(const ArchiveBuilder&) = delete;
    ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

    std::vector<LateWarning> take_late_warnings() { return std::move(late_warnings_); }

    // Returns the number of entries written. The count comes first in the stream but is known
    // only once the walk has ended: it is filled in last.
    std::expected<std::uint32_t, ArchiveError> run() {
        const std::uint64_t count_at = writer_.position();
        if (auto ok = write(std::array<std::uint8_t, 4>{}); !ok) {
            return std::unexpected(ok.error());
        }
        for (;;) {
            if (!wait_for_entries()) {
                return std::unexpected(ArchiveError::cancelled());
            }
            top_up();
            if (groups_.empty()) {
                break;
            }
            if (auto ok = write_group(groups_.front()); !ok) {
                return std::unexpected(ok.error());
            }
            charged_ -= groups_.front().charged;
            groups_.pop_front();
        }
        std::vector<std::uint8_t> count;
        put_be(count, written_);
        if (auto ok = writer_.overwrite(count_at, count); !ok) {
            return std::unexpected(ArchiveError::from_io(ok.error()));
        }
        return written_;
    }

  private:
    // The blocks of a file opened as large, compressed ahead of the writing.
    struct LargeFile {
        std::shared_future<CompressedFile> opened;
        std::uint64_t planned = 0;  // blocks to hand out, as far as is known
        std::uint64_t submitted = 0;
        std::deque<std::future<std::expected<SecretBytes, IoError>>> blocks;
    };

    // Entries written together: a batch of folders and small files compressed by one task, or
    // one file the walk saw as large.
    struct Group {
        std::vector<FedEntry> entries;  // gathered, or the large file
        // A batch's entries, shared with the task that reads its files: no copy of each path.
        std::shared_ptr<const std::vector<FedEntry>> batch_entries;
        std::future<std::vector<CompressedFile>> batch;  // batch only
        std::optional<LargeFile> large;                  // large only
        std::uint64_t charged = 0;                       // beside the large file's blocks
    };

    std::expected<void, ArchiveError> write(std::span<const std::uint8_t> bytes) {
        if (auto ok = writer_.write(bytes); !ok) {
            return std::unexpected(ArchiveError::from_io(ok.error()));
        }
        return {};
    }

    // Calls the progress hook when it is due; false once it has asked to stop.
    bool keep_going() {
        if (stopped_) {
            return false;
        }
        if (!options_.progress) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (reported_ && now - last_report_ < kBuildProgressInterval) {
            return true;
        }
        reported_ = true;
        last_report_ = now;
        const bool walk_done = tally_.done.load(std::memory_order_relaxed);
        const std::uint64_t seen = tally_.work.load(std::memory_order_relaxed);
        stopped_ =
            !options_.progress(BuildProgress{work_done_, std::max(seen, work_done_), walk_done});
        return !stopped_;
    }

    // Waits for `future` while the progress goes on; false once the hook has asked to stop.
    template <class Future>
    bool await(const Future& future) {
        while (future.wait_for(kBuildProgressInterval) != std::future_status::ready) {
            if (!keep_going()) {
                return false;
            }
        }
        return keep_going();
    }

    // With nothing in hand, waits for the walk to give an entry or to end, as await does.
    bool wait_for_entries() {
        if (groups_.empty() && pending_.entries.empty()) {
            while (!feed_.ready_within(kBuildProgressInterval)) {
                if (!keep_going()) {
                    return false;
                }
            }
        }
        return keep_going();
    }

    bool within_budget(std::uint64_t more) const { return charged_ + more <= budget_; }

    void submit_block(LargeFile& file) {
        file.blocks.push_back(pool_.submit([opened = file.opened, index = file.submitted] {
            return compress_large_block(opened, index);
        }));
        ++file.submitted;
        charged_ += kCompressBlockSize;
    }

    void submit_batch() {
        if (pending_.entries.empty()) {
            return;
        }
        auto entries = std::make_shared<const std::vector<FedEntry>>(std::move(pending_.entries));
        pending_.entries.clear();
        pending_.batch_entries = entries;
        // Should even the results not fit, the writer meets the allocation failure when it
        // takes them.
        pending_.batch = pool_.submit([entries = std::move(entries)] {
            std::vector<CompressedFile> done;
            done.reserve(static_cast<std::size_t>(std::ranges::count_if(
                *entries, [](const FedEntry& fed) { return !fed.entry.is_dir; })));
            for (const FedEntry& fed : *entries) {
                if (!fed.entry.is_dir) {
                    done.push_back(open_file_entry(dir_of(fed), name_in_dir(fed), fed.entry.id));
                }
            }
            return done;
        });
        groups_.push_back(std::move(pending_));
        pending_ = {};
    }

    // Keeps the workers busy with the entries after the one being written, as far as the
    // budget goes; waits for the walk only when nothing is left to write.
    void top_up() {
        for (;;) {
            if (!groups_.empty() && groups_.back().large) {
                LargeFile& file = *groups_.back().large;
                while (file.submitted < file.planned && within_budget(kCompressBlockSize)) {
                    submit_block(file);
                }
                if (file.submitted < file.planned) {
                    return;
                }
            }
            if (!within_budget(pending_.charged + kCostPerEntry)) {
                submit_batch();
                return;
            }
            auto fed =
                feed_.next(groups_.empty() && pending_.entries.empty() ? EntryFeed::Wait::Yes
                                                                       : EntryFeed::Wait::No);
            if (!fed) {
                submit_batch();
                return;
            }
            const ArchiveEntry& entry = fed->entry;
            if (!entry.is_dir && entry.size > kCompressBlockSize) {
                submit_batch();
                Group group;
                group.charged = kCostPerEntry;
                charged_ += group.charged;
                LargeFile file;
                file.opened = pool_
                                  .submit([folder = fed->folder,
                                           name = std::string(name_in_dir(*fed)), seen = entry.id] {
                                      return open_file_entry(folder ? folder->get() : AT_FDCWD,
                                                             name.c_str(), seen);
                                  })
                                  .share();
                file.planned = blocks_of(entry.size);
                group.entries.push_back(std::move(*fed));
                group.large = std::move(file);
                groups_.push_back(std::move(group));
                continue;
            }
            const std::uint64_t cost =
                kCostPerEntry +
                (entry.is_dir ? 0 : std::min<std::uint64_t>(entry.size, kCompressBlockSize));
            pending_.charged += cost;
            charged_ += cost;
            pending_.entries.push_back(std::move(*fed));
            if (pending_.entries.size() >= kBatchEntries || pending_.charged >= kBatchBytes) {
                submit_batch();
            }
        }
    }

    std::expected<void, ArchiveError> write_group(Group& group) {
        if (group.large) {
            if (!await(group.large->opened)) {
                return std::unexpected(ArchiveError::cancelled());
            }
            auto ok = write_entry(group.entries.front(), group.large->opened.get(), &*group.large);
            settle(*group.large);
            return ok;
        }
        if (!await(group.batch)) {
            return std::unexpected(ArchiveError::cancelled());
        }
        std::vector<CompressedFile> files = group.batch.get();
        std::size_t next = 0;
        for (const FedEntry& fed : *group.batch_entries) {
            if (fed.entry.is_dir) {
                if (auto ok = write_entry(fed, CompressedFile{}, nullptr); !ok) {
                    return ok;
                }
                continue;
            }
            CompressedFile& file = files[next++];
            std::optional<LargeFile> large;
            if (file.status == CompressedFile::Status::Large) {
                // Grown past a block since the walk: its blocks are handed out as it is written.
                std::promise<CompressedFile> opened;
                const std::uint64_t size = file.size;
                opened.set_value(std::move(file));
                large.emplace();
                large->opened = opened.get_future().share();
                large->planned = blocks_of(size);
            }
            const CompressedFile& ready = large ? large->opened.get() : file;
            auto ok = write_entry(fed, ready, large ? &*large : nullptr);
            if (large) {
                settle(*large);
            }
            if (!ok) {
                return ok;
            }
            if (!keep_going()) {
                return std::unexpected(ArchiveError::cancelled());
            }
        }
        return {};
    }

    // Blocks handed out for a file once written or skipped: past the end of a file that shrank
    // since the walk, or of one not read at all, they hold nothing.
    void settle(LargeFile& large) {
        charged_ -= large.blocks.size() * kCompressBlockSize;
        large.blocks.clear();
        large.planned = large.submitted;
    }

    std::expected<void, ArchiveError> write_entry(const FedEntry& fed, const CompressedFile& file,
                                                  LargeFile* large) {
        const ArchiveEntry& entry = fed.entry;
        if (entry.name.size() > kMaxNameLength) {
            return std::unexpected(ArchiveError::name_too_long(entry.name));
        }
        const std::uint64_t work_before = work_done_;
        if (!entry.is_dir) {
            if (file.status == CompressedFile::Status::Failed) {
                return std::unexpected(read_failure(fed.source, file.error));
            }
            if (file.status == CompressedFile::Status::Skipped) {
                late_warnings_.push_back({fed.warnings_before, {fed.source, file.warning}});
                work_done_ = work_before + work_of(entry);
                return {};
            }
            // Stored at its length when opened, which the walk's check did not see.
            const ExtractLimits& limits = options_.limits;
            if (file.size > limits.max_total_bytes - stored_bytes_) {
                return std::unexpected(total_too_large_to_restore(limits, fed.source));
            }
            if (file.status != CompressedFile::Status::Large &&
                file.data.size() > limits.max_entry_compressed_bytes) {
                return std::unexpected(entry_too_large_to_restore(limits, fed.source));
            }
            stored_bytes_ += file.size;
        }
        std::vector<std::uint8_t> head;
        put_entry_head(head, entry.name, entry.is_dir ? EntryKind::Folder : EntryKind::File,
                       entry.is_dir ? entry.mode : file.mode);
        std::expected<void, ArchiveError> written;
        if (entry.is_dir) {
            put_be(head, std::uint64_t{0});
            written = write(head);
        } else if (file.status == CompressedFile::Status::Large) {
            written = write(head);
            if (written) {
                written = write_large_file(fed, file, *large);
            }
        } else {
            put_be(head, static_cast<std::uint64_t>(file.data.size()));
            written = write(head);
            if (written) {
                written = write(file.data);
            }
        }
        if (!written) {
            return written;
        }
        ++written_;
        work_done_ = work_before + work_of(entry);
        return {};
    }

    // Writes the compressed blocks in order as they come, handing out the next ones; the data
    // length is filled in at the end.
    std::expected<void, ArchiveError> write_large_file(const FedEntry& fed,
                                                       const CompressedFile& file,
                                                       LargeFile& large) {
        const ArchiveEntry& entry = fed.entry;
        const std::string& source = fed.source;
        const std::uint64_t work_before = work_done_;
        const std::uint64_t cap = options_.limits.max_entry_compressed_bytes;
        const std::uint64_t length_at = writer_.position();
        if (auto ok = write(std::array<std::uint8_t, 8>{}); !ok) {
            return ok;
        }
        const std::uint64_t count = blocks_of(file.size);
        large.planned = std::max(large.planned, count);
        std::uint64_t total = 0;
        for (std::uint64_t index = 0; index < count; ++index) {
            top_up();
            // The file being written always has blocks in hand, whatever the budget.
            while (large.submitted < count && large.blocks.size() < front_blocks_) {
                submit_block(large);
            }
            if (!await(large.blocks.front())) {
                return std::unexpected(ArchiveError::cancelled());
            }
            auto compressed = large.blocks.front().get();
            large.blocks.pop_front();
            charged_ -= kCompressBlockSize;
            if (!compressed) {
                return std::unexpected(read_failure(source, std::move(compressed.error())));
            }
            // The final empty block follows whatever comes next.
            if (compressed->size() + kFinalEmptyBlock.size() > cap - std::min(cap, total)) {
                return std::unexpected(entry_too_large_to_restore(options_.limits, source));
            }
            auto written = write(*compressed);
            total += compressed->size();
            if (!written) {
                return written;
            }
            work_done_ =
                work_before + std::min(entry.size, (index + 1) * std::uint64_t{kCompressBlockSize});
        }
        if (auto ok = write(kFinalEmptyBlock); !ok) {
            return ok;
        }
        total += kFinalEmptyBlock.size();
        std::vector<std::uint8_t> length;
        put_be(length, total);
        if (auto ok = writer_.overwrite(length_at, length); !ok) {
            return std::unexpected(ArchiveError::from_io(ok.error()));
        }
        return {};
    }

    EntryFeed& feed_;
    ByteWriter& writer_;
    WorkPool pool_;
    // Bytes the work handed out may read, and the blocks always in hand for the file written.
    const std::uint64_t budget_;
    const std::size_t front_blocks_;
    std::uint64_t charged_ = 0;
    std::deque<Group> groups_;  // handed out, in walk order
    Group pending_;             // the batch being gathered
    std::uint32_t written_ = 0;
    std::vector<LateWarning> late_warnings_;
    const BuildOptions& options_;
    const WalkTally& tally_;
    std::uint64_t work_done_ = 0;
    std::uint64_t stored_bytes_ = 0;  // decompressed, as the restore counts them
    bool reported_ = false;
    std::chrono::steady_clock::time_point last_report_;
    bool stopped_ = false;  // by the progress hook
};

// Walks `inputs` into `feed`, on whichever thread runs it.
void walk_into(std::span<const fs::path> inputs, Walk& walk, EntryFeed& feed) {
    feed.finish(unless_out_of_memory(kArchiving, [&] { return walk.walk_inputs(inputs); }));
}

std::expected<BuildResult, ArchiveError> build(std::span<const fs::path> inputs, ByteWriter& writer,
                                               const BuildOptions& options) {
    BuildResult result;
    EntryFeed feed;
    WalkTally tally;
    // Outlives the walker thread.
    Lookahead lookahead(WorkPool::resolve(options.threads));
    Walk walk{[&](ArchiveEntry&& entry, std::string&& source,
                  const FolderFd& folder) -> std::expected<void, ArchiveError> {
                  if (auto ok = tally.admit(entry, source, options.limits); !ok) {
                      return ok;
                  }
                  feed.push(std::move(entry), std::move(source), folder, result.warnings.size());
                  return {};
              },
              result.warnings, 0, &lookahead};
    // Without a thread of its own, the walk runs first, here.
    WorkPool walker(1);
    std::future<void> walked_all = walker.submit([&] {
        walk_into(inputs, walk, feed);
        tally.done.store(true, std::memory_order_relaxed);
    });
    std::expected<std::uint32_t, ArchiveError> written;
    std::vector<LateWarning> late;
    {
        // Its pool drops the work not yet started as it goes.
        ArchiveBuilder builder(feed, writer, options, tally);
        written = builder.run();
        late = builder.take_late_warnings();
    }
    // However the writing ended, the walk has nothing more to do.
    tally.stop.store(true, std::memory_order_relaxed);
    auto walked = feed.outcome();
    walked_all.wait();
    // As when the walk ran first, its failure comes before any failure of the writing, unless
    // it only stopped because the writing had.
    if (!walked && (written || walked.error().kind != ArchiveError::Kind::Cancelled)) {
        return std::unexpected(walked.error());
    }
    if (!written) {
        return std::unexpected(written.error());
    }
    result.entry_count = *written;
    result.warnings = merged(std::move(result.warnings), std::move(late));
    return result;
}

}  // namespace

std::expected<void, ArchiveError> walk_dir(const fs::path& folder, const std::string& archive_name,
                                           std::vector<ArchiveEntry>& entries,
                                           std::vector<ArchiveWarning>& warnings) {
    return unless_out_of_memory(kArchiving, [&]() -> std::expected<void, ArchiveError> {
        Walk walk{[&entries](ArchiveEntry&& entry, std::string&& source,
                             const FolderFd&) -> std::expected<void, ArchiveError> {
                      entry.source = std::move(source);
                      entries.push_back(std::move(entry));
                      return {};
                  },
                  warnings, entries.size()};
        UniqueFd fd = open_without_waiting(AT_FDCWD, folder.c_str(), O_DIRECTORY);
        if (!fd) {
            return std::unexpected(read_failure(folder, IoError::from_errno(errno)));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return std::unexpected(read_failure(folder, IoError::from_errno(errno)));
        }
        return walk.walk_tree(folder.native(), archive_name, hold(std::move(fd)),
                              FileId{st.st_dev, st.st_ino});
    });
}

std::expected<BuildResult, ArchiveError> build_archive(std::span<const fs::path> inputs,
                                                       ByteWriter& writer) {
    return build_archive(inputs, writer, BuildOptions{});
}

std::expected<BuildResult, ArchiveError> build_archive(std::span<const fs::path> inputs,
                                                       ByteWriter& writer,
                                                       const BuildOptions& options) {
    return unless_out_of_memory(kArchiving, [&] { return build(inputs, writer, options); });
}

}  // namespace kestrune
