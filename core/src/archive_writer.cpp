// The archive builder: it takes the walk's entries in order, has them compressed on a pool of
// workers, and writes them.
#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "archive_layout.h"
#include "archive_walk.h"
#include "compress.h"
#include "work_pool.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 65535;

IoError source_shrank() {
    return IoError::custom(IoErrorKind::UnexpectedEof, std::string(kSourceShrank));
}

// What a worker made of one file entry.
struct CompressedFile {
    enum class Status { Done, Large, Skipped, Failed };
    Status status = Status::Done;
    SecretBytes data;  // compressed content: stored blocks hold it verbatim
    IoError error;
    std::string warning;  // Skipped
    // The opened file's mode, read by the worker to spare the writing thread a system call.
    std::uint32_t mode = 0;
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
    const ReadScratch content(static_cast<std::size_t>(file.size));
    if (auto ok = read_sized(opened->fd.get(), content.bytes(), 0); !ok) {
        return CompressedFile::failed(ok.error());
    }
    auto compressed = compress_whole(content.bytes());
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
        const ReadScratch block(static_cast<std::size_t>(
            std::min<std::uint64_t>(kCompressBlockSize, file.size - offset)));
        if (auto ok = read_sized(file.source.get(), block.bytes(), offset); !ok) {
            return std::unexpected(ok.error());
        }
        return compress_block(block.bytes());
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
// large files nor one of empty ones holds more than this much.
constexpr std::uint64_t kBytesAheadPerThread = 4 * kCompressBlockSize;
constexpr std::uint64_t kCostPerEntry = 512;
// Folders and small files go to the workers in batches, so that a task is not mostly the cost
// of handing it over: up to this many entries to open and compress in one task...
constexpr std::size_t kEntriesPerCompressTask = 64;
// ...and up to this much of their content, so that a batch of the largest small files does not
// keep one worker busy while the others wait for the next batch.
constexpr std::uint64_t kBytesPerCompressTask = 256 * 1024;

// How often the writer, waiting for the entry it writes next, hands out what the walk has
// given since: a batch of small files takes a worker a few milliseconds.
constexpr std::chrono::milliseconds kTopUpInterval{1};

// Workers when the caller leaves the choice: one per core, and no fewer than this. Opening and
// reading small files is mostly waiting on the system: on one core, four workers build a tree
// of small files in a third less time than one, and on two a little less than two.
constexpr unsigned kLeastChosenWorkers = 4;

unsigned workers_for(unsigned threads) {
    return threads != 0 ? threads : std::max(kLeastChosenWorkers, WorkPool::resolve(0));
}

class ArchiveBuilder {
  public:
    ArchiveBuilder(ArchiveWalk& walk, ByteWriter& writer, const BuildOptions& options)
        : walk_(walk),
          writer_(writer),
          pool_(workers_for(options.threads)),
          budget_(pool_.size() * kBytesAheadPerThread),
          front_blocks_(pool_.size() + 2),
          options_(options) {}
    // Whatever made the writing stop, the walk must not wait for it.
    ~ArchiveBuilder() { walk_.abandon(); }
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
        // The task lets go of their folders; the writer reads them once the task is done.
        std::shared_ptr<std::vector<FedEntry>> batch_entries;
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
        const bool walk_done = walk_.done();
        const std::uint64_t seen = walk_.work_seen();
        stopped_ =
            !options_.progress(BuildProgress{work_done_, std::max(seen, work_done_), walk_done});
        return !stopped_;
    }

    // Waits for `future` while the progress goes on; false once the hook has asked to stop.
    // Entries the walk gives meanwhile go to the workers at once: handed out only between
    // writes, they wait for the slowest task ahead of them while workers sit idle.
    template <class Future>
    bool await(const Future& future) {
        auto checked = std::chrono::steady_clock::now();
        while (future.wait_for(kTopUpInterval) != std::future_status::ready) {
            top_up();
            if (const auto now = std::chrono::steady_clock::now();
                now - checked >= kBuildProgressInterval) {
                checked = now;
                if (!keep_going()) {
                    return false;
                }
            }
        }
        return keep_going();
    }

    // With nothing in hand, waits for the walk to give an entry or to end, as await does.
    bool wait_for_entries() {
        if (groups_.empty() && pending_.entries.empty()) {
            while (!walk_.ready_within(kBuildProgressInterval)) {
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
        auto entries = std::make_shared<std::vector<FedEntry>>(std::move(pending_.entries));
        pending_.entries.clear();
        pending_.batch_entries = entries;
        // Should even the results not fit, the writer meets the allocation failure when it
        // takes them.
        pending_.batch = pool_.submit([entries = std::move(entries)] {
            std::vector<CompressedFile> done;
            done.reserve(static_cast<std::size_t>(std::ranges::count_if(
                *entries, [](const FedEntry& fed) { return !fed.entry.is_dir; })));
            for (FedEntry& fed : *entries) {
                if (!fed.entry.is_dir) {
                    done.push_back(open_file_entry(dir_of(fed), name_in_dir(fed), fed.entry.id));
                    fed.drop_folder();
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
                walk_.next(groups_.empty() && pending_.entries.empty() ? ArchiveWalk::Wait::Yes
                                                                       : ArchiveWalk::Wait::No);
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
            if (pending_.entries.size() >= kEntriesPerCompressTask ||
                pending_.charged >= kBytesPerCompressTask) {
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
            // Wiping a megabyte takes a fifth of what writing it does: a worker does it, ahead of
            // the blocks queued for compression.
            pool_.submit(
                [spent = std::move(*compressed)]() mutable { give_back_block(std::move(spent)); },
                Urgency::Urgent);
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

    ArchiveWalk& walk_;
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
    std::uint64_t work_done_ = 0;
    std::uint64_t stored_bytes_ = 0;  // decompressed, as the restore counts them
    bool reported_ = false;
    std::chrono::steady_clock::time_point last_report_;
    bool stopped_ = false;  // by the progress hook
};
std::expected<BuildResult, ArchiveError> build(std::span<const fs::path> inputs, ByteWriter& writer,
                                               const BuildOptions& options) {
    ArchiveWalk walk(inputs, options.limits, options.threads);
    std::expected<std::uint32_t, ArchiveError> written;
    std::vector<LateWarning> late;
    {
        // Its pool drops the work not yet started as it goes.
        ArchiveBuilder builder(walk, writer, options);
        written = builder.run();
        late = builder.take_late_warnings();
    }
    release_kept_blocks();
    // However the writing ended, the walk has nothing more to do.
    auto walked = walk.finish();
    // As when the walk ran first, its failure comes before any failure of the writing, unless
    // it only stopped because the writing had.
    if (!walked && (written || walked.error().kind != ArchiveError::Kind::Cancelled)) {
        return std::unexpected(walked.error());
    }
    if (!written) {
        return std::unexpected(written.error());
    }
    BuildResult result;
    result.entry_count = *written;
    result.warnings = merged(walk.take_warnings(), std::move(late));
    return result;
}

}  // namespace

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
