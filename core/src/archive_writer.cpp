// The archive writer: the walk over the inputs and the builder that compresses and writes them.
#include "archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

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

IoError archiving_out_of_memory() {
    return IoError::custom(IoErrorKind::OutOfMemory, "mémoire insuffisante pour archiver");
}

IoError source_shrank() {
    return IoError::custom(IoErrorKind::UnexpectedEof, std::string(kSourceShrank));
}

// The system's refusal to open or read a source names it; the engine's own failures (a source
// that shrank, memory) do not.
PipelineError read_failure(const fs::path& source, IoError error) {
    if (error.os_error == 0) {
        return PipelineError::from_io(std::move(error));
    }
    return PipelineError::source_unreadable(source, std::move(error));
}

// Folders held open while their content is walked, so that each child is opened relative to
// its parent; deeper, a folder is closed once listed, and its children are opened by path. The
// check of what was opened holds either way.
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
    opened.fd =
        open_without_waiting(dir_fd, name, O_NOFOLLOW | (kind == S_IFDIR ? O_DIRECTORY : 0));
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

struct Walk {
    std::function<void(ArchiveEntry&&)> emit;
    std::vector<ArchiveWarning>& warnings;
    std::uint64_t count = 0;

    // Where an object of the walk is opened: a name in its parent's descriptor, or a path.
    struct Place {
        int dir_fd;
        const char* name;
    };

    std::expected<void, PipelineError> append(ArchiveEntry entry) {
        if (count >= std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(PipelineError::from_io(too_many_entries()));
        }
        ++count;
        emit(std::move(entry));
        return {};
    }

    // One path whose own status is `st`: a folder is opened, appended and walked, a regular
    // file appended, anything else skipped with a warning.
    std::expected<void, PipelineError> take(const fs::path& path, const struct stat& st,
                                            std::string name, Place place, std::size_t depth) {
        if (S_ISLNK(st.st_mode)) {
            warnings.push_back({path, std::string(kWarnSymlink)});
            return {};
        }
        const FileId id{st.st_dev, st.st_ino};
        if (S_ISDIR(st.st_mode)) {
            auto opened = open_seen(place.dir_fd, place.name, S_IFDIR, id);
            if (!opened) {
                return std::unexpected(read_failure(path, opened.error()));
            }
            if (opened->found != Found::Seen) {
                warnings.push_back({path, warning_for(opened->found)});
                return {};
            }
            if (auto ok =
                    append({name, path, true, id, static_cast<std::uint32_t>(opened->st.st_mode)});
                !ok) {
                return ok;
            }
            return walk(path, std::move(opened->fd), name, depth + 1);
        }
        if (!S_ISREG(st.st_mode)) {
            warnings.push_back({path, std::string(kWarnSpecial)});
            return {};
        }
        return append({std::move(name), path, false, id});
    }

    // Lists the folder `folder_fd`, found at `folder`, and takes its children in order.
    std::expected<void, PipelineError> walk(const fs::path& folder, UniqueFd folder_fd,
                                            const std::string& archive_name, std::size_t depth) {
        // A listing of its own: the folder's descriptor stays for opening the children.
        UniqueFd listing(::fcntl(folder_fd.get(), F_DUPFD_CLOEXEC, 0));
        FolderHandle dir(listing ? ::fdopendir(listing.get()) : nullptr);
        if (!dir) {
            return std::unexpected(
                PipelineError::source_unreadable(folder, IoError::from_errno(errno)));
        }
        listing.release();
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                break;
            }
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
        const int read_error = errno;
        if (read_error != 0) {
            return std::unexpected(
                PipelineError::source_unreadable(folder, IoError::from_errno(read_error)));
        }
        // std::string compares through char_traits<char>, i.e. as unsigned bytes.
        std::ranges::stable_sort(names);
        struct Child {
            std::string name;
            struct stat st;
            int stat_error;
        };
        std::vector<Child> children;
        children.reserve(names.size());
        for (auto& name : names) {
            struct stat st {};
            const int error =
                ::fstatat(folder_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
            children.push_back({std::move(name), st, error});
        }
        // Closed before going deeper: listings do not pile up with the depth, nor, past a
        // bound, open folders.
        dir.reset();
        if (depth >= kHeldFolders) {
            folder_fd.reset();
        }
        for (const auto& [name, st, stat_error] : children) {
            const fs::path path = folder / name;
            if (stat_error != 0) {
                warnings.push_back({path, std::string(kWarnInaccessible) + error_text(stat_error)});
                continue;
            }
            if (!S_ISLNK(st.st_mode) && !utf8::is_valid(name)) {
                warnings.push_back({path, std::string(kWarnNotUtf8)});
                continue;
            }
            const Place place =
                folder_fd ? Place{folder_fd.get(), name.c_str()} : Place{AT_FDCWD, path.c_str()};
            if (auto ok = take(path, st, archive_name + "/" + name, place, depth); !ok) {
                return ok;
            }
        }
        return {};
    }

    // The chosen inputs in the caller's order, each folder walked as it comes.
    std::expected<void, PipelineError> walk_inputs(std::span<const fs::path> inputs) {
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
            if (auto ok = take(input, st, std::move(*name), Place{AT_FDCWD, input.c_str()}, 0);
                !ok) {
                return ok;
            }
        }
        return {};
    }
};

// An entry of the walk, with the number of warnings the walk had given before it: where a
// warning about the entry found later goes among them.
struct FedEntry {
    ArchiveEntry entry;
    std::size_t warnings_before = 0;
};

// Entries handed from the walk, which runs on its own thread ahead of the writer, to the
// writer, in walk order.
class EntryFeed {
  public:
    enum class Wait { Yes, No };

    void push(FedEntry&& entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_one();
    }

    void finish(std::expected<void, PipelineError> outcome) {
        {
            std::lock_guard lock(mutex_);
            outcome_ = std::move(outcome);
        }
        changed_.notify_all();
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

    // Waits for the walk's end.
    std::expected<void, PipelineError> outcome() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return outcome_.has_value(); });
        return *outcome_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FedEntry> entries_;
    std::optional<std::expected<void, PipelineError>> outcome_;
};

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

// Reads all of `out`; a regular file that ends first has shrunk since it was opened.
std::expected<void, IoError> read_sized(int fd, std::span<std::uint8_t> out) {
    auto n = read_full(fd, out);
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
// a larger file is left open to the writing thread, which cuts it into blocks.
CompressedFile read_small_file(const fs::path& source, FileId seen) {
    auto opened = open_seen(AT_FDCWD, source.c_str(), S_IFREG, seen);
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
    if (auto ok = read_sized(opened->fd.get(), content); !ok) {
        return CompressedFile::failed(ok.error());
    }
    auto compressed = compress_whole(content);
    if (!compressed) {
        return CompressedFile::failed(compressed.error());
    }
    file.data = std::move(*compressed);
    return file;
}

// Nothing may escape a worker: an allocation failure is the entry's I/O error.
CompressedFile compress_small_file(const fs::path& source, FileId seen) {
    try {
        return read_small_file(source, seen);
    } catch (const std::bad_alloc&) {
        return CompressedFile::failed(archiving_out_of_memory());
    }
}

// The next block of a file whose length was `size` when opened, `read` bytes of it taken so far.
std::expected<SecretBytes, IoError> read_block(int fd, std::uint64_t size, std::uint64_t& read) {
    SecretBytes block(
        static_cast<std::size_t>(std::min<std::uint64_t>(kCompressBlockSize, size - read)));
    if (auto ok = read_sized(fd, block); !ok) {
        return std::unexpected(ok.error());
    }
    read += block.size();
    return block;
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

class ArchiveBuilder {
  public:
    ArchiveBuilder(EntryFeed& feed, ByteWriter& writer, unsigned threads)
        : feed_(feed),
          writer_(writer),
          pool_(threads),
          window_(pool_.size() * kFilesAheadPerThread) {}

    std::vector<LateWarning> take_late_warnings() { return std::move(late_warnings_); }

    // Returns the number of entries written. The count comes first in the stream but is known
    // only once the walk has ended: it is filled in last.
    std::expected<std::uint32_t, PipelineError> run() {
        const std::uint64_t count_at = writer_.position();
        if (auto ok = write(std::array<std::uint8_t, 4>{}); !ok) {
            return std::unexpected(ok.error());
        }
        std::uint32_t written = 0;
        for (;;) {
            top_up();
            if (ahead_.empty()) {
                break;
            }
            Ahead entry = std::move(ahead_.front());
            ahead_.pop_front();
            auto outcome = write_entry(entry);
            if (!outcome) {
                return std::unexpected(outcome.error());
            }
            if (*outcome == Outcome::Written) {
                ++written;
            }
        }
        std::vector<std::uint8_t> count;
        put_be(count, written);
        if (auto ok = writer_.overwrite(count_at, count); !ok) {
            return std::unexpected(PipelineError::from_io(ok.error()));
        }
        return written;
    }

  private:
    struct Ahead {
        FedEntry fed;
        std::future<CompressedFile> file;  // file entries only
    };

    enum class Outcome { Written, Skipped };

    std::expected<void, PipelineError> write(std::span<const std::uint8_t> bytes) {
        if (auto ok = writer_.write(bytes); !ok) {
            return std::unexpected(PipelineError::from_io(ok.error()));
        }
        return {};
    }

    // Keeps the workers busy with the next entries, a bounded number ahead; waits for the walk
    // only when nothing is left to write.
    void top_up() {
        while (ahead_.size() < window_) {
            auto entry = feed_.next(ahead_.empty() ? EntryFeed::Wait::Yes : EntryFeed::Wait::No);
            if (!entry) {
                return;
            }
            Ahead next{std::move(*entry), {}};
            if (!next.fed.entry.is_dir) {
                next.file =
                    pool_.submit([source = next.fed.entry.source, seen = next.fed.entry.id] {
                        return compress_small_file(source, seen);
                    });
            }
            ahead_.push_back(std::move(next));
        }
    }

    std::expected<Outcome, PipelineError> write_entry(Ahead& ahead) {
        const ArchiveEntry& entry = ahead.fed.entry;
        if (entry.name.size() > kMaxNameLength) {
            return std::unexpected(PipelineError::name_too_long(entry.name));
        }
        std::vector<std::uint8_t> head;
        put_be(head, static_cast<std::uint16_t>(entry.name.size()));
        head.insert(head.end(), entry.name.begin(), entry.name.end());
        head.push_back(entry.is_dir ? 1 : 0);
        std::expected<void, PipelineError> written;
        if (entry.is_dir) {
            put_be(head, entry.mode);
            put_be(head, std::uint64_t{0});
            written = write(head);
        } else {
            CompressedFile file = ahead.file.get();
            if (file.status == CompressedFile::Status::Failed) {
                return std::unexpected(read_failure(entry.source, std::move(file.error)));
            }
            if (file.status == CompressedFile::Status::Skipped) {
                late_warnings_.push_back(
                    {ahead.fed.warnings_before, {entry.source, std::move(file.warning)}});
                return Outcome::Skipped;
            }
            put_be(head, file.mode);
            if (file.status == CompressedFile::Status::Large) {
                written = write(head);
                if (written) {
                    written = write_large_file(entry.source, file);
                }
            } else {
                put_be(head, static_cast<std::uint64_t>(file.data.size()));
                written = write(head);
                if (written) {
                    written = write(file.data);
                }
            }
        }
        if (!written) {
            return std::unexpected(written.error());
        }
        return Outcome::Written;
    }

    // Reads the file block by block, has the blocks compressed in parallel and writes them in
    // order; the data length is filled in at the end.
    std::expected<void, PipelineError> write_large_file(const fs::path& source,
                                                        const CompressedFile& file) {
        const std::uint64_t length_at = writer_.position();
        if (auto ok = write(std::array<std::uint8_t, 8>{}); !ok) {
            return ok;
        }
        // Blocks in flight are wiped with their buffers, whenever their task ends.
        std::deque<std::future<std::expected<SecretBytes, IoError>>> blocks;
        std::uint64_t total = 0;
        std::uint64_t read = 0;
        bool at_end = false;
        for (;;) {
            while (!at_end && blocks.size() < pool_.size() + 2) {
                auto block = read_block(file.source.get(), file.size, read);
                if (!block) {
                    return std::unexpected(read_failure(source, block.error()));
                }
                at_end = read == file.size;
                blocks.push_back(
                    pool_.submit([block = std::move(*block)] { return compress_block(block); },
                                 Urgency::Urgent));
            }
            if (blocks.empty()) {
                break;
            }
            auto compressed = blocks.front().get();
            blocks.pop_front();
            if (!compressed) {
                return std::unexpected(PipelineError::from_io(compressed.error()));
            }
            auto written = write(*compressed);
            total += compressed->size();
            if (!written) {
                return written;
            }
        }
        if (auto ok = write(kFinalEmptyBlock); !ok) {
            return ok;
        }
        total += kFinalEmptyBlock.size();
        std::vector<std::uint8_t> length;
        put_be(length, total);
        if (auto ok = writer_.overwrite(length_at, length); !ok) {
            return std::unexpected(PipelineError::from_io(ok.error()));
        }
        return {};
    }

    EntryFeed& feed_;
    ByteWriter& writer_;
    WorkPool pool_;
    const std::size_t window_;
    std::deque<Ahead> ahead_;
    std::vector<LateWarning> late_warnings_;
};

// Walks `inputs` into `feed`, on whichever thread runs it.
void walk_into(std::span<const fs::path> inputs, Walk& walk, EntryFeed& feed) {
    std::expected<void, PipelineError> outcome;
    try {
        outcome = walk.walk_inputs(inputs);
    } catch (const std::bad_alloc&) {
        outcome = std::unexpected(PipelineError::from_io(archiving_out_of_memory()));
    }
    feed.finish(std::move(outcome));
}

std::expected<BuildResult, PipelineError> build(std::span<const fs::path> inputs,
                                                ByteWriter& writer, const BuildOptions& options) {
    BuildResult result;
    EntryFeed feed;
    Walk walk{[&](ArchiveEntry&& entry) {
                  feed.push({std::move(entry), result.warnings.size()});
              },
              result.warnings};
    std::optional<std::jthread> walker;
    try {
        walker.emplace([&] { walk_into(inputs, walk, feed); });
    } catch (const std::system_error&) {
        // Without a thread of its own, the walk runs first.
        walk_into(inputs, walk, feed);
    }
    std::expected<std::uint32_t, PipelineError> written;
    std::vector<LateWarning> late;
    {
        ArchiveBuilder builder(feed, writer, options.threads);
        written = builder.run();
        late = builder.take_late_warnings();
    }
    // As when the walk ran first, its failure comes before any failure of the writing.
    auto walked = feed.outcome();
    if (walker) {
        walker->join();
    }
    if (!walked) {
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

std::expected<void, PipelineError> walk_dir(const fs::path& folder, const std::string& archive_name,
                                            std::vector<ArchiveEntry>& entries,
                                            std::vector<ArchiveWarning>& warnings) {
    Walk walk{[&entries](ArchiveEntry&& entry) { entries.push_back(std::move(entry)); }, warnings,
              entries.size()};
    try {
        UniqueFd fd = open_without_waiting(AT_FDCWD, folder.c_str(), O_DIRECTORY);
        if (!fd) {
            return std::unexpected(read_failure(folder, IoError::from_errno(errno)));
        }
        return walk.walk(folder, std::move(fd), archive_name, 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(PipelineError::from_io(archiving_out_of_memory()));
    }
}

std::expected<BuildResult, PipelineError> build_archive(std::span<const fs::path> inputs,
                                                        ByteWriter& writer) {
    return build_archive(inputs, writer, BuildOptions{});
}

std::expected<BuildResult, PipelineError> build_archive(std::span<const fs::path> inputs,
                                                        ByteWriter& writer,
                                                        const BuildOptions& options) {
    try {
        return build(inputs, writer, options);
    } catch (const std::bad_alloc&) {
        return std::unexpected(PipelineError::from_io(archiving_out_of_memory()));
    }
}

}  // namespace kestrune
