// The archive reader: the extractor.
#include "archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "archive_layout.h"
#include "decompress.h"
#include "entry_files.h"
#include "folder_path.h"
#include "keys_in_flight.h"
#include "room_shelf.h"
#include "stored_run.h"
#include "work_pool.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Extracted entries whose data is at most this long are read whole and handed to a worker;
// longer ones are streamed by the reading thread.
constexpr std::uint64_t kBufferedEntryLimit = 1u << 20;
// The data read whole and not yet settled, whatever the entries' number.
constexpr std::uint64_t kDataBytesAhead = 64u << 20;
// Batch rooms kept for reuse, by their capacity.
constexpr std::size_t kShelfBytes = 32u << 20;
// Entries read whole go to the workers in batches of consecutive entries: one hand-over per
// batch instead of per file, and the files of one folder, which usually follow each other, are
// mostly created by one thread instead of several queueing on the folder's lock. Half the
// builder's batch: creating a file costs its worker several system calls where the builder's
// costs one read, so fewer files make a hand-over worth it.
constexpr std::size_t kFilesPerRestoreBatch = 32;
constexpr std::uint64_t kBatchBytes = 256u << 10;
// Names of deep entries are long: the entries ahead of the settled ones are bounded by the bytes
// of their names too, so that memory does not grow with depth times the window.
constexpr std::size_t kNameBytesAhead = 8u << 20;

// A batch room's capacity for `length` bytes of data: a few sizes only, so that rooms serve
// again for entries of other lengths.
std::size_t room_capacity(std::uint64_t length) {
    return std::bit_ceil(static_cast<std::size_t>(std::max(kBatchBytes, length)));
}

class Extractor {
  public:
    // Into `dest`, made when missing, or into the open folder `root_fd` when it is not -1; on
    // `pool`'s threads when one is given.
    Extractor(ByteReader& reader, const fs::path& dest, int root_fd, const ExtractLimits& limits,
              unsigned threads, WorkPool* pool = nullptr)
        : reader_(reader),
          dest_(dest),
          root_fd_(root_fd),
          limits_(limits),
          threads_(pool != nullptr ? pool->size() : WorkPool::resolve(threads)),
          window_(threads_ * kFilesAheadPerThread),
          given_pool_(pool) {}
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;
    // A pool that outlives the extractor may still run its batches, which use the shelf (its
    // own drops those not started).
    ~Extractor() {
        for (Pending& pending : pending_) {
            if (given_pool_ != nullptr && pending.results.valid()) {
                pending.results.wait();
            }
        }
    }

    std::expected<void, ArchiveError> run() {
        const auto read_count = read_entry_count(reader_);
        if (!read_count) {
            return std::unexpected(read_count.error());
        }
        const std::uint32_t count = *read_count;
        if (count > limits_.max_entries) {
            return std::unexpected(ArchiveError::limit_exceeded(
                "nombre d'entrées (" + std::to_string(count) + ") dépasse la limite autorisée (" +
                std::to_string(limits_.max_entries) + ")"));
        }
        auto root = open_root();
        if (!root) {
            return std::unexpected(root.error());
        }
        root_ = std::make_shared<const Folder>(std::move(*root));

        folders_.emplace(root_, folders_made_, 0777 & ~mask_);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (auto ok = extract_entry(); !ok) {
                return fail(ok.error());
            }
        }
        if (auto ok = drain(); !ok) {
            return ok;
        }
        apply_folder_modes(*root_, folders_made_);
        return {};
    }

  private:
    // What the reading thread needs to settle an entry handed to a worker.
    struct Settling {
        std::string name;
        KeysInFlight::Held key;
        std::uint64_t reserved;
    };
    // What the worker needs to write it; its data is in the batch's room.
    struct Buffered {
        FileTarget target;
        std::uint64_t reserved;
        std::size_t offset;
        std::size_t length;
    };
    struct Pending {
        std::vector<Settling> entries;
        std::future<std::vector<ExtractedFile>> results;
        std::size_t name_bytes;  // of the entries' names and keys
        std::size_t data_bytes;  // in the batch's room
    };

    std::expected<UniqueFd, ArchiveError> open_root() const {
        if (root_fd_ >= 0) {
            UniqueFd root(::openat(root_fd_, ".", kFolderOpenFlags));
            if (!root) {
                return std::unexpected(ArchiveError::from_io(IoError::from_errno(errno)));
            }
            return root;
        }
        std::error_code ec;
        fs::create_directories(dest_, ec);
        if (ec) {
            return std::unexpected(ArchiveError::from_io(IoError::from_errno(ec.value())));
        }
        UniqueFd root(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) {
            return std::unexpected(ArchiveError::from_io(IoError::from_errno(errno)));
        }
        return root;
    }

    std::expected<void, ArchiveError> read_exact(std::span<std::uint8_t> out) {
        return kestrune::read_exact(reader_, out);
    }

    std::expected<FolderRef, ArchiveError> enter(std::string_view path) {
        auto folder = folders_->enter(path);
        if (!folder) {
            return std::unexpected(ArchiveError::from_io(folder.error()));
        }
        return std::move(*folder);
    }

    // One entry: its header and its checks, then a folder entered or a file's data.
    std::expected<void, ArchiveError> extract_entry() {
        auto header = read_header();
        if (!header) {
            return std::unexpected(header.error());
        }
        // Names that a case-insensitive destination takes for one file are one file here too:
        // the later entry waits, and wins, as when entries are written one at a time.
        std::string key = key_of(header->path);
        if (in_flight_.conflicts(key)) {
            if (auto ok = drain(); !ok) {
                return ok;
            }
        }
        if (header->fields.kind == EntryKind::Folder) {
            last_folder_.name.assign(header->name);
            last_folder_.path.assign(header->path);
            last_folder_.key.assign(key);
            return extract_folder(header->path, header->fields.mode);
        }
        const std::uint64_t data_length = header->fields.data_length;
        auto target = file_target(header->path, header->fields.mode);
        if (!target) {
            return std::unexpected(target.error());
        }
        if (data_length > kBufferedEntryLimit) {
            return extract_streamed(header->name, *target, data_length);
        }
        return gather(std::move(*header), std::move(key), std::move(*target));
    }

    struct Header {
        std::string name;  // as stored
        std::string path;  // its components joined by one "/"
        EntryFields fields;
    };

    // The name is judged before the fields are read, and the data length against its limit.
    std::expected<Header, ArchiveError> read_header() {
        auto name = read_entry_name(reader_);
        if (!name) {
            return std::unexpected(name.error());
        }
        auto path = path_of(*name);
        if (!path) {
            return std::unexpected(path.error());
        }
        auto fields = read_entry_fields(reader_);
        if (!fields) {
            return std::unexpected(fields.error());
        }
        if (fields->data_length > limits_.max_entry_compressed_bytes) {
            return std::unexpected(ArchiveError::limit_exceeded(
                "taille compressée déclarée pour " + *name + " (" +
                std::to_string(fields->data_length) + " octets) dépasse la limite par entrée (" +
                std::to_string(limits_.max_entry_compressed_bytes) + " octets)"));
        }
        return Header{std::move(*name), std::move(*path), *fields};
    }

    // An entry below the last folder entry, as most are, is judged and folded from where that
    // folder's name ends: a deep name costs its last components, not its whole length again.
    // What follows the folder's name reads alike after it or alone, but for a first "."
    // component, which alone is refused: the whole name is judged again then.
    std::size_t below_last_folder(std::string_view name, const std::string& folder) const {
        return name.size() > folder.size() && name[folder.size()] == '/' && name.starts_with(folder)
                   ? folder.size()
                   : 0;
    }

    std::expected<std::string, ArchiveError> path_of(std::string_view name) const {
        if (const std::size_t at = below_last_folder(name, last_folder_.name); at != 0) {
            if (auto rest = normal_relative_name(name.substr(at + 1))) {
                std::string path;
                path.reserve(last_folder_.path.size() + 1 + rest->size());
                path.append(last_folder_.path).append(1, '/').append(*rest);
                return path;
            }
        }
        return normal_relative_name(name);
    }

    std::string key_of(std::string_view path) const {
        if (const std::size_t at = below_last_folder(path, last_folder_.path); at != 0) {
            const std::string rest = same_file_key(path.substr(at));
            std::string key;
            key.reserve(last_folder_.key.size() + rest.size());
            key.append(last_folder_.key).append(rest);
            return key;
        }
        return same_file_key(path);
    }

    std::expected<void, ArchiveError> extract_folder(std::string_view path, std::uint32_t mode) {
        auto folder = enter(path);
        if (!folder) {
            return std::unexpected(folder.error());
        }
        if (const auto& id = (*folder)->id()) {
            folders_made_.modes[*id] = mode & 0775;
        }
        return {};
    }

    // Where a file goes: its parent entered, its mode as it ends.
    std::expected<FileTarget, ArchiveError> file_target(const std::string& path,
                                                        std::uint32_t mode) {
        const std::size_t slash = path.rfind('/');
        std::string leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
        auto parent =
            enter(std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash));
        if (!parent) {
            return std::unexpected(parent.error());
        }
        return FileTarget{std::move(*parent), std::move(leaf),
                          mode & (limits_.keep_exec_bits ? 0775u : 0664u), kCreationMode & ~mask_};
    }

    // A short entry's data joins the batch being gathered, within the cap's budget; the batch
    // goes to the workers once full.
    std::expected<void, ArchiveError> gather(Header header, std::string key, FileTarget target) {
        const std::uint64_t data_length = header.fields.data_length;
        // The most this entry can write; when the cap has not that much left unreserved, the
        // entries in flight give back what they did not use first.
        const std::uint64_t wanted = (data_length + 1) * kMaxInflateRatio;
        if (wanted > unreserved() && !in_flight_.empty()) {
            if (auto ok = drain(); !ok) {
                return ok;
            }
        }
        if (auto ok = make_batch_room(data_length); !ok) {
            return ok;
        }
        // Not filled first: every byte is read into it (or wiped, when the read fails).
        const std::size_t offset = batch_room_->size();
        if (auto ok = read_exact(batch_room_->grow(data_length)); !ok) {
            return ok;
        }
        batch_room_->wrote(offset + data_length);
        const std::uint64_t reserved = std::min(wanted, unreserved());
        reserved_ += reserved;
        batch_name_bytes_ += header.name.size() + key.size();
        const KeysInFlight::Held held = in_flight_.add(std::move(key));
        batch_settling_.push_back({std::move(header.name), held, reserved});
        batch_.push_back({std::move(target), reserved, offset, data_length});
        if (batch_.size() >= kFilesPerRestoreBatch || batch_name_bytes_ > kNameBytesAhead / 4) {
            return hand_over_batch();
        }
        return {};
    }

    // Room for `data_length` more bytes in the batch being gathered. A batch holds no more
    // than its first entry's room: the window and the bytes ahead bound the memory.
    std::expected<void, ArchiveError> make_batch_room(std::uint64_t data_length) {
        if (batch_room_ && batch_room_->size() + data_length > batch_limit_) {
            if (auto ok = hand_over_batch(); !ok) {
                return ok;
            }
        }
        if (!batch_room_) {
            batch_limit_ = room_capacity(data_length);
            if (auto spare = shelf_.take(batch_limit_)) {
                batch_room_.emplace(std::move(*spare));
            } else {
                batch_room_.emplace(batch_limit_);
            }
        }
        return {};
    }

    // The batch being gathered goes to the workers, once the window has room for it.
    std::expected<void, ArchiveError> hand_over_batch() {
        if (batch_.empty()) {
            return {};
        }
        const std::size_t data_bytes = batch_room_->size();
        while (pending_.size() >= window_ ||
               (!pending_.empty() && (names_in_flight_ + batch_name_bytes_ > kNameBytesAhead ||
                                      data_in_flight_ + data_bytes > kDataBytesAhead))) {
            if (auto ok = finish_front(); !ok) {
                return ok;
            }
        }
        auto results = pool().submit([batch = std::move(batch_), room = std::move(*batch_room_),
                                      shelf = &shelf_]() mutable {
            std::vector<ExtractedFile> files;
            files.reserve(batch.size());
            for (const Buffered& entry : batch) {
                files.push_back(extract_buffered(entry.target,
                                                 room.bytes().subspan(entry.offset, entry.length),
                                                 entry.reserved));
            }
            room.wipe();
            shelf->put(std::move(room));
            return files;
        });
        pending_.push_back(
            {std::move(batch_settling_), std::move(results), batch_name_bytes_, data_bytes});
        names_in_flight_ += batch_name_bytes_;
        data_in_flight_ += data_bytes;
        drop_batch();
        return {};
    }

    void drop_batch() {
        batch_.clear();
        batch_settling_.clear();
        batch_name_bytes_ = 0;
        batch_room_.reset();
    }

    // A long entry is decoded as it is read, once every earlier entry is settled. Its data is
    // read to its end whatever the decoder made of it, as reading it first would.
    std::expected<void, ArchiveError> extract_streamed(const std::string& name,
                                                       const FileTarget& target,
                                                       std::uint64_t data_length) {
        if (auto ok = drain(); !ok) {
            return ok;
        }
        EntryData data(reader_, data_length);
        const std::uint64_t reserved = unreserved();
        reserved_ += reserved;
        ExtractedFile file = inflate_to_file(target, data, reserved, &pool());
        std::array<std::uint8_t, kInflatePieceSize> skip;
        const bool skipped = !data.error() && data.left() > 0;
        while (!data.error() && data.left() > 0) {
            (void)data.read(skip);
        }
        if (skipped) {
            secure_wipe(skip.data(), skip.size());
        }
        if (data.error()) {
            return std::unexpected(*data.error());
        }
        return settle(name, reserved, file);
    }

    // Started on the first file: most malformed streams never get this far.
    WorkPool& pool() {
        if (given_pool_ != nullptr) {
            return *given_pool_;
        }
        if (!pool_) {
            pool_.emplace(threads_);
        }
        return *pool_;
    }

    // What no entry in flight has reserved.
    std::uint64_t unreserved() const {
        const std::uint64_t used = total_ + reserved_;
        return used >= limits_.max_total_bytes ? 0 : limits_.max_total_bytes - used;
    }

    std::expected<void, ArchiveError> settle(const std::string& name, std::uint64_t reserved,
                                             const ExtractedFile& file) {
        reserved_ -= reserved;
        if (file.over_cap) {
            return std::unexpected(ArchiveError::limit_exceeded(
                "taille totale extraite dépasserait la limite autorisée (" +
                std::to_string(limits_.max_total_bytes) + " octets) en traitant " + name));
        }
        if (file.invalid) {
            return std::unexpected(ArchiveError::invalid_archive());
        }
        if (file.io) {
            return std::unexpected(ArchiveError::from_io(*file.io));
        }
        total_ += file.produced;
        return {};
    }

    std::expected<void, ArchiveError> finish_front() {
        Pending pending = std::move(pending_.front());
        pending_.pop_front();
        names_in_flight_ -= pending.name_bytes;
        data_in_flight_ -= pending.data_bytes;
        const std::vector<ExtractedFile> files = pending.results.get();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const Settling& entry = pending.entries[i];
            in_flight_.remove(entry.key);
            if (auto settled = settle(entry.name, entry.reserved, files[i]); !settled) {
                abandon_pending();
                return settled;
            }
        }
        return {};
    }

    // After a failure, the later entries still in flight only need to be waited for, and the
    // ones gathered for the workers are dropped.
    void abandon_pending() {
        while (!pending_.empty()) {
            pending_.front().results.wait();
            pending_.pop_front();
        }
        names_in_flight_ = 0;
        data_in_flight_ = 0;
        drop_batch();
        in_flight_.clear();
    }

    // Settles every entry read so far, in stream order; the first failure wins.
    std::expected<void, ArchiveError> drain() {
        if (auto ok = hand_over_batch(); !ok) {
            return ok;
        }
        while (!pending_.empty()) {
            if (auto ok = finish_front(); !ok) {
                return ok;
            }
        }
        return {};
    }

    // A failure at one entry comes after any failure of the earlier ones still in flight.
    std::unexpected<ArchiveError> fail(ArchiveError error) {
        if (auto ok = drain(); !ok) {
            return std::unexpected(ok.error());
        }
        return std::unexpected(std::move(error));
    }

    ByteReader& reader_;
    const fs::path dest_;
    const int root_fd_;
    const ExtractLimits limits_;
    const unsigned threads_;
    const std::size_t window_;
    WorkPool* const given_pool_;
    const std::uint32_t mask_ = file_creation_mask();
    FolderRecord folders_made_;
    FolderRef root_;
    std::optional<FolderPath> folders_;
    // Before the pool, which may still run tasks that give rooms back while it is joined.
    RoomShelf shelf_{kShelfBytes};
    std::optional<WorkPool> pool_;
    std::uint64_t total_ = 0;
    std::uint64_t reserved_ = 0;
    std::deque<Pending> pending_;
    // Bytes of the names and keys that the entries handed over, and the batch being gathered,
    // hold until they are settled.
    std::size_t names_in_flight_ = 0;
    std::size_t batch_name_bytes_ = 0;
    // Bytes of data read whole that the workers have not settled yet.
    std::size_t data_in_flight_ = 0;
    // What the batch being gathered may hold.
    std::size_t batch_limit_ = 0;
    std::vector<Buffered> batch_;
    std::vector<Settling> batch_settling_;
    // One allocation for the data of a whole batch, wiped as far as written when released.
    std::optional<WipedRoom> batch_room_;
    KeysInFlight in_flight_;
    // The last folder entry read: its name as stored, its path and its key.
    struct {
        std::string name;
        std::string path;
        std::string key;
    } last_folder_;
};

}  // namespace

std::expected<void, ArchiveError> extract_archive_with_limits(ByteReader& reader,
                                                              const fs::path& dest,
                                                              const ExtractLimits& limits) {
    return extract_archive_with_limits(reader, dest, limits, 0);
}

std::expected<void, ArchiveError> extract_archive_with_limits(ByteReader& reader,
                                                              const fs::path& dest,
                                                              const ExtractLimits& limits,
                                                              unsigned threads) {
    return unless_out_of_memory(kExtracting,
                                [&] { return Extractor(reader, dest, -1, limits, threads).run(); });
}

std::expected<void, ArchiveError> extract_archive_with_limits(ByteReader& reader,
                                                              const fs::path& dest,
                                                              const ExtractLimits& limits,
                                                              WorkPool& pool) {
    return unless_out_of_memory(
        kExtracting, [&] { return Extractor(reader, dest, -1, limits, 0, &pool).run(); });
}

std::expected<void, ArchiveError> extract_archive_into(ByteReader& reader, int root_fd,
                                                       const ExtractLimits& limits,
                                                       unsigned threads) {
    return unless_out_of_memory(
        kExtracting, [&] { return Extractor(reader, {}, root_fd, limits, threads).run(); });
}

}  // namespace kestrune
