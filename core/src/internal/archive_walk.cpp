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

#include "entry_feed.h"
#include "folder_listing.h"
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

namespace {

// Reading a file or listing a folder for the archive leaves its access time as it was: with
// relatime, the first read of an object since its last change, or in a day, writes its inode
// back, which for a tree of small files costs a journal write per file. Only the owner may ask
// for that; once the system has refused it, it is not asked again.
std::atomic<bool> access_time_kept{true};

UniqueFd open_for_walk(int dir_fd, const char* name, int flags) {
    if (access_time_kept.load(std::memory_order_relaxed)) {
        UniqueFd fd(::openat(dir_fd, name, flags | O_NOATIME));
        if (fd || errno != EPERM) {
            return fd;
        }
        access_time_kept.store(false, std::memory_order_relaxed);
    }
    return UniqueFd(::openat(dir_fd, name, flags));
}

}  // namespace

std::expected<Opened, IoError> open_seen(int dir_fd, const char* name, mode_t kind, FileId seen) {
    Opened opened;
    // O_NONBLOCK stays set: it changes nothing for the folders and regular files kept, and
    // anything else is closed unread. Clearing it would cost two calls per entry.
    opened.fd = open_for_walk(dir_fd, name,
                              O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW |
                                  (kind == S_IFDIR ? O_DIRECTORY : 0));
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

using listing::Ahead;
using listing::Child;
using listing::hold;
using listing::list_folder;
using listing::Listed;
using listing::Lookahead;
using listing::Opening;
using listing::place_below;
using listing::PlaceRef;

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
        PlaceRef place;
        std::size_t path_size = 0;
        std::size_t name_size = 0;
        std::size_t index = 0;  // the next child to take
        std::size_t first = 0;  // the first of `listed.ahead` not yet taken
    };

    std::string path_;  // of the folder walked
    std::string name_;  // its archive name
    std::vector<Frame> frames_;
    std::size_t trees_ = 0;  // walked so far: each top folder's place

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
        if (auto ok = enter(std::move(fd), id, place_below(nullptr, trees_++), std::move(listed));
            !ok) {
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
    std::expected<void, ArchiveError> enter(FolderFd fd, FileId id, PlaceRef place,
                                            std::optional<Listed> listed) {
        if (!listed) {
            listed.emplace(Listed{list_folder(fd->get()), {}, 0});
        }
        if (!listed->children) {
            return std::unexpected(read_failure(path_, listed->children.error()));
        }
        const std::size_t next = listed->next;
        frames_.push_back(
            {std::move(*listed), std::move(fd), id, std::move(place), path_.size(), name_.size()});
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
            top.listed.next = lookahead->hand_out(
                top.fd, top.place, children, std::max(top.listed.next, index + 1),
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
        PlaceRef place;  // the same record as the lookahead's, which orders by it
        if (top.first < ahead.size() && ahead[top.first].index == index) {
            place = ahead[top.first].place;
            done = lookahead->opening_of(ahead[top.first], child);
            if (++top.first == ahead.size()) {
                ahead.clear();
                top.first = 0;
            }
        }
        if (S_ISDIR(child.mode)) {
            return descend(child, index, std::move(place), std::move(done));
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
    std::expected<void, ArchiveError> descend(const Child& child, std::size_t index, PlaceRef place,
                                              std::optional<Opening> done) {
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
        if (!place) {
            place = place_below(frames_.back().place, index);
        }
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
            return enter(std::move(done->fd), id, std::move(place), std::move(done->listed));
        }
        return enter(hold(std::move(opened->fd)), id, std::move(place), std::nullopt);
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
