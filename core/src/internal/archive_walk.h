// The walk over the chosen inputs. It runs on a thread of its own ahead of the builder and
// hands it the entries in walk order, through a feed bounded in entries, bytes and folders; how
// it lists folders ahead of itself is its own affair. Also what the builder needs to open what
// the walk saw.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.h"
#include "io.h"

namespace kestrune {

// What the walk and the builder were doing when memory ran out, in the error that says so.
inline constexpr std::string_view kArchiving = "archiver";

// The system's refusal to open or read a source names it; the engine's own failures (a source
// that shrank, memory) do not.
ArchiveError read_failure(const std::filesystem::path& source, IoError error);

// The restore's limits, passed while building: the message names the limit and the source.
ArchiveError too_many_entries_to_restore(const ExtractLimits& limits, const std::string& at);
ArchiveError entry_too_large_to_restore(const ExtractLimits& limits, const std::string& source);
ArchiveError total_too_large_to_restore(const ExtractLimits& limits, const std::string& source);

// An entry's share of the build's progress.
std::uint64_t work_of(const ArchiveEntry& entry);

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
std::expected<Opened, IoError> open_seen(int dir_fd, const char* name, mode_t kind, FileId seen);

// The warning for an object found in place of the one the walk saw: the walk's own for a link
// or for an entry that has vanished.
std::string warning_for(Found found);

// A folder held open while the walk or the work on its files needs it.
using FolderFd = std::shared_ptr<const UniqueFd>;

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

    // The entry no longer holds its folder open: the folder's share goes back at once, the
    // rest when the entry is done with.
    void give_back_folder() noexcept;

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

    // Once its file is open, an entry waiting to be written needs its folder no more.
    void drop_folder() noexcept {
        folder.reset();
        share.give_back_folder();
    }
};

// The name a worker opens a file entry by, in its folder's descriptor, or its path.
inline int dir_of(const FedEntry& fed) {
    return fed.folder ? fed.folder->get() : AT_FDCWD;
}
inline const char* name_in_dir(const FedEntry& fed) {
    const std::string& name = fed.entry.name;
    return fed.folder ? name.c_str() + name.rfind('/') + 1 : fed.source.c_str();
}

// The walk of `inputs`, started at once on a thread of its own. Destroying it waits for that
// thread.
class ArchiveWalk {
  public:
    enum class Wait { Yes, No };

    // Entries past `limits` fail the walk as soon as the lengths it saw show it.
    ArchiveWalk(std::span<const std::filesystem::path> inputs, const ExtractLimits& limits,
                unsigned threads);
    ~ArchiveWalk();
    ArchiveWalk(const ArchiveWalk&) = delete;
    ArchiveWalk& operator=(const ArchiveWalk&) = delete;

    // The next entry; nothing when none is ready (and `wait` is No), at the walk's end, or as
    // soon as the walk has failed.
    std::optional<FedEntry> next(Wait wait);
    // Whether an entry is ready or the walk has ended, waiting at most `most` for either.
    bool ready_within(std::chrono::milliseconds most);
    // The work of the entries seen so far, and whether the walk has ended, for the progress.
    std::uint64_t work_seen() const;
    bool done() const;
    // The writer takes no more: the walk drops what it holds and goes on to its end without
    // keeping anything.
    void abandon();
    // Tells the walk that the writing has ended and waits for the walk's own end: its outcome
    // (Cancelled when it stopped for the writing), then its warnings, in walk order.
    std::expected<void, ArchiveError> finish();
    std::vector<ArchiveWarning> take_warnings();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrune
