// The walk over the chosen inputs: folders listed by their descriptors, some of them ahead of
// the walk on threads of their own, and the bounded feed that hands the entries to the builder.
#include "archive_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "path_text.h"
#include "utf8.h"
#include "work_pool.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

std::string error_text(int error) {
    return IoError::from_errno(error).display();
}

IoError too_many_entries() {
    return IoError::custom(IoErrorKind::Other,
                           "trop d'entrées pour une archive (plus de " +
                               std::to_string(std::numeric_limits<std::uint32_t>::max()) + ")");
}

// Every object of the walk is opened by its one name in its folder's descriptor, the chosen
// inputs by their paths. Past this many folders on the way down, the walk gives up the
// descriptor of a folder it is below, and takes it again from the ".." of the folder it comes
// back from: open folders do not pile up with the depth.
constexpr std::size_t kHeldFolders = 64;

}  // namespace

ArchiveError read_failure(const fs::path& source, IoError error) {
    if (error.os_error == 0) {
        return ArchiveError::from_io(std::move(error));
    }
    return ArchiveError::source_unreadable(source, std::move(error));
}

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

std::string warning_for(Found found) {
    return found == Found::Link ? std::string(kWarnSymlink)
                                : std::string(kWarnInaccessible) + error_text(ENOENT);
}

namespace {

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
struct TreeWalk {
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

}  // namespace

// Entries handed from the walk, which runs on its own thread ahead of the writer, to the
// writer, in walk order. An entry counts against the bounds below from the walk's push until
// the writer is done with it: a walk that runs ahead of slow reads holds only so many entries,
// bytes of names and paths, and descriptors of the folders their files are opened from.
class EntryFeed {
  public:
    using Wait = ArchiveWalk::Wait;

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

namespace {

// A DEFLATE match stands for at most 258 bytes and takes at least two bits: no stream is
// shorter than its content divided by this.
constexpr std::uint64_t kMostDeflateRatio = 258 * 8 / 2;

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

}  // namespace

void FeedShare::give_back() noexcept {
    if (feed_ != nullptr) {
        std::exchange(feed_, nullptr)->give_back(bytes_, folder_);
    }
}

struct ArchiveWalk::State {
    EntryFeed feed;
    WalkTally tally;
    std::vector<ArchiveWarning> warnings;
    // Outlives the walker thread.
    Lookahead lookahead;
    TreeWalk walk;
    std::future<void> walked_all;
    // Last, so that its thread ends first.
    WorkPool walker{1};

    State(const ExtractLimits& limits, unsigned threads)
        : lookahead(WorkPool::resolve(threads)),
          walk{[this, &limits](ArchiveEntry&& entry, std::string&& source,
                               const FolderFd& folder) -> std::expected<void, ArchiveError> {
                   if (auto ok = tally.admit(entry, source, limits); !ok) {
                       return ok;
                   }
                   feed.push(std::move(entry), std::move(source), folder, warnings.size());
                   return {};
               },
               warnings, 0, &lookahead} {}
};

ArchiveWalk::ArchiveWalk(std::span<const fs::path> inputs, const ExtractLimits& limits,
                         unsigned threads)
    : state_(std::make_unique<State>(limits, threads)) {
    // Without a thread of its own, the walk runs first, here.
    State& state = *state_;
    state.walked_all = state.walker.submit([&state, inputs] {
        state.feed.finish(
            unless_out_of_memory(kArchiving, [&] { return state.walk.walk_inputs(inputs); }));
        state.tally.done.store(true, std::memory_order_relaxed);
    });
}

ArchiveWalk::~ArchiveWalk() {
    if (state_->walked_all.valid()) {
        state_->feed.abandon();
        state_->tally.stop.store(true, std::memory_order_relaxed);
        state_->walked_all.wait();
    }
}

std::optional<FedEntry> ArchiveWalk::next(Wait wait) {
    return state_->feed.next(wait);
}

bool ArchiveWalk::ready_within(std::chrono::milliseconds most) {
    return state_->feed.ready_within(most);
}

std::uint64_t ArchiveWalk::work_seen() const {
    return state_->tally.work.load(std::memory_order_relaxed);
}

bool ArchiveWalk::done() const {
    return state_->tally.done.load(std::memory_order_relaxed);
}

void ArchiveWalk::abandon() {
    state_->feed.abandon();
}

std::expected<void, ArchiveError> ArchiveWalk::finish() {
    state_->tally.stop.store(true, std::memory_order_relaxed);
    auto walked = state_->feed.outcome();
    state_->walked_all.wait();
    return walked;
}

std::vector<ArchiveWarning> ArchiveWalk::take_warnings() {
    return std::move(state_->warnings);
}

std::expected<void, ArchiveError> walk_dir(const fs::path& folder, const std::string& archive_name,
                                           std::vector<ArchiveEntry>& entries,
                                           std::vector<ArchiveWarning>& warnings) {
    return unless_out_of_memory(kArchiving, [&]() -> std::expected<void, ArchiveError> {
        TreeWalk walk{[&entries](ArchiveEntry&& entry, std::string&& source,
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

}  // namespace kestrune
