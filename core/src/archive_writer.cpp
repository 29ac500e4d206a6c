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

struct Walk {
    std::function<void(ArchiveEntry&&)> emit;
    std::vector<ArchiveWarning>& warnings;
    std::uint64_t count = 0;

    std::expected<void, PipelineError> append(std::string name, fs::path source, bool is_dir) {
        if (count >= std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(PipelineError::from_io(too_many_entries()));
        }
        ++count;
        emit({std::move(name), std::move(source), is_dir});
        return {};
    }

    // One path whose own status is `st`: a folder is appended and walked, a regular file
    // appended, anything else skipped with a warning.
    std::expected<void, PipelineError> take(const fs::path& path, const struct stat& st,
                                            std::string name) {
        if (S_ISLNK(st.st_mode)) {
            warnings.push_back({path, std::string(kWarnSymlink)});
            return {};
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto ok = append(name, path, true); !ok) {
                return ok;
            }
            return walk(path, name);
        }
        if (!S_ISREG(st.st_mode)) {
            warnings.push_back({path, std::string(kWarnSpecial)});
            return {};
        }
        return append(std::move(name), path, false);
    }

    std::expected<void, PipelineError> walk(const fs::path& folder,
                                            const std::string& archive_name) {
        FolderHandle dir(::opendir(folder.c_str()));
        if (!dir) {
            return std::unexpected(PipelineError::from_io(IoError::from_errno(errno)));
        }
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
        const int dir_fd = ::dirfd(dir.get());
        if (read_error != 0) {
            return std::unexpected(PipelineError::from_io(IoError::from_errno(read_error)));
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
                ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
            children.push_back({std::move(name), st, error});
        }
        // Closed before going deeper: open folders do not pile up with the depth.
        dir.reset();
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
            if (auto ok = take(path, st, archive_name + "/" + name); !ok) {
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
            if (auto ok = take(input, st, std::move(*name)); !ok) {
                return ok;
            }
        }
        return {};
    }
};

// Entries handed from the walk, which runs on its own thread ahead of the writer, to the
// writer, in walk order.
class EntryFeed {
  public:
    enum class Wait { Yes, No };

    void push(ArchiveEntry&& entry) {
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
    std::optional<ArchiveEntry> next(Wait wait) {
        std::unique_lock lock(mutex_);
        if (wait == Wait::Yes) {
            changed_.wait(lock, [this] { return outcome_ || !entries_.empty(); });
        }
        if (entries_.empty() || (outcome_ && !*outcome_)) {
            return std::nullopt;
        }
        ArchiveEntry entry = std::move(entries_.front());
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
    std::deque<ArchiveEntry> entries_;
    std::optional<std::expected<void, PipelineError>> outcome_;
};

// What a worker made of one file entry.
struct CompressedFile {
    enum class Status { Done, Large, Failed };
    Status status = Status::Done;
    SecretBytes data;  // compressed content: stored blocks hold it verbatim
    IoError error;
    // The opened file's mode, read by the worker to spare the writing thread a system call.
    std::uint32_t mode = kDefaultMode;
    // Large: the file as the worker opened it, and its length then (none for an object that
    // is not a regular file, read to its end).
    UniqueFd source;
    std::optional<std::uint64_t> size;

    static CompressedFile failed(IoError error) {
        CompressedFile file;
        file.status = Status::Failed;
        file.error = std::move(error);
        return file;
    }
};

UniqueFd open_source(const fs::path& source) {
    // O_NONBLOCK: a file swapped for a pipe since the walk must not hang the open.
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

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

// A regular file is stored at the length it has when opened: bytes it gains later are not
// read, and losing some fails. Content of at most one block is compressed whole here; a larger
// file, or an object that is not a regular file (any more), is left open to the writing
// thread, which cuts it into blocks.
CompressedFile read_small_file(const fs::path& source) {
    UniqueFd fd = open_source(source);
    if (!fd) {
        return CompressedFile::failed(IoError::from_errno(errno));
    }
    CompressedFile file;
    struct stat st {};
    const bool have_status = ::fstat(fd.get(), &st) == 0;
    file.mode = have_status ? static_cast<std::uint32_t>(st.st_mode) : kDefaultMode;
    if (have_status && S_ISREG(st.st_mode)) {
        file.size = static_cast<std::uint64_t>(st.st_size);
    }
    if (!file.size || *file.size > kCompressBlockSize) {
        file.status = CompressedFile::Status::Large;
        file.source = std::move(fd);
        return file;
    }
    std::vector<std::uint8_t> content(static_cast<std::size_t>(*file.size));
    if (auto ok = read_sized(fd.get(), content); !ok) {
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
CompressedFile compress_small_file(const fs::path& source) {
    try {
        return read_small_file(source);
    } catch (const std::bad_alloc&) {
        return CompressedFile::failed(archiving_out_of_memory());
    }
}

// The next block of a file whose length was `size` when opened (`read` bytes of it taken so
// far), or of another object read to its end.
std::expected<std::vector<std::uint8_t>, IoError> read_block(int fd,
                                                             std::optional<std::uint64_t> size,
                                                             std::uint64_t& read) {
    if (!size) {
        std::vector<std::uint8_t> block(kCompressBlockSize);
        auto n = read_full(fd, block);
        if (!n) {
            return std::unexpected(n.error());
        }
        block.resize(*n);
        read += *n;
        return block;
    }
    std::vector<std::uint8_t> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(kCompressBlockSize, *size - read)));
    if (auto ok = read_sized(fd, block); !ok) {
        return std::unexpected(ok.error());
    }
    read += block.size();
    return block;
}

class ArchiveBuilder {
  public:
    ArchiveBuilder(EntryFeed& feed, ByteWriter& writer, unsigned threads)
        : feed_(feed),
          writer_(writer),
          pool_(threads),
          window_(pool_.size() * kFilesAheadPerThread) {}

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
            if (auto ok = write_entry(entry); !ok) {
                return std::unexpected(ok.error());
            }
            ++written;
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
        ArchiveEntry entry;
        std::future<CompressedFile> file;  // file entries only
    };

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
            if (!next.entry.is_dir) {
                next.file = pool_.submit(
                    [source = next.entry.source] { return compress_small_file(source); });
            }
            ahead_.push_back(std::move(next));
        }
    }

    std::expected<void, PipelineError> write_entry(Ahead& ahead) {
        const ArchiveEntry& entry = ahead.entry;
        if (entry.name.size() > kMaxNameLength) {
            return std::unexpected(PipelineError::name_too_long(entry.name));
        }
        std::vector<std::uint8_t> head;
        put_be(head, static_cast<std::uint16_t>(entry.name.size()));
        head.insert(head.end(), entry.name.begin(), entry.name.end());
        head.push_back(entry.is_dir ? 1 : 0);
        if (entry.is_dir) {
            struct stat st {};
            put_be(head, ::stat(entry.source.c_str(), &st) == 0
                             ? static_cast<std::uint32_t>(st.st_mode)
                             : kDefaultMode);
            put_be(head, std::uint64_t{0});
            return write(head);
        }
        CompressedFile file = ahead.file.get();
        if (file.status == CompressedFile::Status::Failed) {
            return std::unexpected(PipelineError::from_io(std::move(file.error)));
        }
        put_be(head, file.mode);
        if (file.status == CompressedFile::Status::Large) {
            if (auto ok = write(head); !ok) {
                return ok;
            }
            return write_large_file(file);
        }
        put_be(head, static_cast<std::uint64_t>(file.data.size()));
        if (auto ok = write(head); !ok) {
            return ok;
        }
        return write(file.data);
    }

    // Reads the file block by block, has the blocks compressed in parallel and writes them in
    // order; the data length is filled in at the end.
    std::expected<void, PipelineError> write_large_file(const CompressedFile& file) {
        const std::uint64_t length_at = writer_.position();
        if (auto ok = write(std::array<std::uint8_t, 8>{}); !ok) {
            return ok;
        }
        std::deque<std::future<std::expected<SecretBytes, IoError>>> blocks;
        std::uint64_t total = 0;
        std::uint64_t read = 0;
        bool at_end = false;
        for (;;) {
            while (!at_end && blocks.size() < pool_.size() + 2) {
                auto block = read_block(file.source.get(), file.size, read);
                if (!block) {
                    return std::unexpected(PipelineError::from_io(block.error()));
                }
                at_end = file.size ? read == *file.size : block->size() < kCompressBlockSize;
                if (block->empty()) {
                    break;
                }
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
            if (auto ok = write(*compressed); !ok) {
                return ok;
            }
            total += compressed->size();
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
    Walk walk{[&feed](ArchiveEntry&& entry) { feed.push(std::move(entry)); }, result.warnings};
    std::optional<std::jthread> walker;
    try {
        walker.emplace([&] { walk_into(inputs, walk, feed); });
    } catch (const std::system_error&) {
        // Without a thread of its own, the walk runs first.
        walk_into(inputs, walk, feed);
    }
    auto written = ArchiveBuilder(feed, writer, options.threads).run();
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
    return result;
}

}  // namespace

std::expected<void, PipelineError> walk_dir(const fs::path& folder, const std::string& archive_name,
                                            std::vector<ArchiveEntry>& entries,
                                            std::vector<ArchiveWarning>& warnings) {
    Walk walk{[&entries](ArchiveEntry&& entry) { entries.push_back(std::move(entry)); }, warnings,
              entries.size()};
    try {
        return walk.walk(folder, archive_name);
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
