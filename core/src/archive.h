// The archive stream: the plaintext inside a container. Every integer is big-endian; there is
// no magic, version or checksum (the container authenticates every byte).
//
//   u32 entry count
//   per entry:
//     u16 name length, name (UTF-8, relative, components separated by "/")
//     u8  kind: 1 folder, 0 anything else
//     u32 mode: the full st_mode of the source, read from the file or folder once opened
//         (symbolic links are skipped, not followed; an unreadable file fails the build)
//     u64 data length, then that many bytes of raw DEFLATE (none for a folder)
//
// A folder's entry comes before the entries inside it. Nothing follows the last entry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "io.h"

namespace kestrune {

class WorkPool;

// What goes wrong while an archive is written or read. The container around it fails apart.
struct ArchiveError {
    // Cancelled: the build's progress hook asked it to stop.
    enum class Kind { Io, UnsafePath, NameTooLong, LimitExceeded, InvalidArchive, Cancelled };
    Kind kind = Kind::Io;
    IoError io{};  // Io
    // UnsafePath, NameTooLong: the entry name; LimitExceeded: the message
    std::string text;
    // Io: the source (a chosen input or an entry below one) that could not be listed or read,
    // empty when the failure is elsewhere
    std::filesystem::path source;

    static ArchiveError from_io(IoError error) {
        ArchiveError e;
        e.io = std::move(error);
        return e;
    }
    static ArchiveError source_unreadable(std::filesystem::path source, IoError error) {
        ArchiveError e = from_io(std::move(error));
        e.source = std::move(source);
        return e;
    }
    static ArchiveError unsafe_path(std::string name) {
        return with_text(Kind::UnsafePath, std::move(name));
    }
    static ArchiveError name_too_long(std::string name) {
        return with_text(Kind::NameTooLong, std::move(name));
    }
    static ArchiveError limit_exceeded(std::string message) {
        return with_text(Kind::LimitExceeded, std::move(message));
    }
    static ArchiveError invalid_archive() {
        ArchiveError e;
        e.kind = Kind::InvalidArchive;
        return e;
    }
    static ArchiveError cancelled() {
        ArchiveError e;
        e.kind = Kind::Cancelled;
        return e;
    }

  private:
    static ArchiveError with_text(Kind kind, std::string text) {
        ArchiveError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
};

struct ArchiveWarning {
    std::filesystem::path path;
    std::string message;
    bool operator==(const ArchiveWarning&) const = default;
};

inline constexpr std::string_view kWarnInaccessible = "inaccessible : ";
inline constexpr std::string_view kWarnSymlink = "lien symbolique ignoré (non suivi)";
inline constexpr std::string_view kWarnNotUtf8 = "nom de fichier non-UTF8, ignoré";
// Named pipes, sockets and devices: reading one blocks or never ends.
inline constexpr std::string_view kWarnSpecial = "fichier spécial ignoré (ni fichier ni dossier)";

// A file-system object by device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

struct ArchiveEntry {
    std::string name;
    std::filesystem::path source;
    bool is_dir = false;
    // The object the walk saw at `source`: what is opened there later must be that object.
    FileId id;
    // A folder's mode, read from the folder as the walk opened it.
    std::uint32_t mode = 0;
    // A file's length when the walk saw it: how much work it is, not what is stored.
    std::uint64_t size = 0;
};

struct ExtractLimits {
    std::uint64_t max_entry_compressed_bytes = 0;
    std::uint64_t max_total_bytes = 0;
    std::uint32_t max_entries = 0;
    bool keep_exec_bits = true;
};

// What decryption always passes.
inline constexpr ExtractLimits kDefaultExtractLimits{
    .max_entry_compressed_bytes = 8ull << 30,
    .max_total_bytes = 100ull << 30,
    .max_entries = 1000000,
    .keep_exec_bits = true,
};

struct BuildResult {
    std::uint32_t entry_count = 0;
    std::vector<ArchiveWarning> warnings;
};

// How far a build has come. Each entry is worth its length as the walk saw it plus
// kEntryWork, so that a tree of empty files moves as well; `work_seen` grows until the walk has
// ended.
struct BuildProgress {
    static constexpr std::uint64_t kEntryWork = 512;
    std::uint64_t work_done = 0;
    std::uint64_t work_seen = 0;
    bool walk_done = false;
};

// The longest the build goes without calling its progress hook while it works.
inline constexpr std::chrono::milliseconds kBuildProgressInterval{25};

struct BuildOptions {
    unsigned threads = 0;  // 0: one per core
    // What the restore accepts: a build that would pass them fails with LimitExceeded as soon
    // as that is known, rather than leave a container that cannot be restored.
    ExtractLimits limits = kDefaultExtractLimits;
    // Called on the calling thread at the start and then about every kBuildProgressInterval;
    // false stops the walk, the compression and the writing, and the build fails with
    // Cancelled.
    std::function<bool(const BuildProgress&)> progress;
};

std::expected<BuildResult, ArchiveError> build_archive(
    std::span<const std::filesystem::path> inputs, ByteWriter& writer);
std::expected<BuildResult, ArchiveError> build_archive(
    std::span<const std::filesystem::path> inputs, ByteWriter& writer, const BuildOptions& options);

std::expected<void, ArchiveError> extract_archive_with_limits(ByteReader& reader,
                                                              const std::filesystem::path& dest,
                                                              const ExtractLimits& limits);
std::expected<void, ArchiveError> extract_archive_with_limits(ByteReader& reader,
                                                              const std::filesystem::path& dest,
                                                              const ExtractLimits& limits,
                                                              unsigned threads);

// The same on the threads of `pool`, which may serve other work before and after: a caller
// that extracts many small archives starts no threads for each.
std::expected<void, ArchiveError> extract_archive_with_limits(ByteReader& reader,
                                                              const std::filesystem::path& dest,
                                                              const ExtractLimits& limits,
                                                              WorkPool& pool);

// The same into the open folder `root_fd`: nothing is looked up by the folder's name, which
// someone else may have changed since.
std::expected<void, ArchiveError> extract_archive_into(ByteReader& reader, int root_fd,
                                                       const ExtractLimits& limits,
                                                       unsigned threads = 0);

std::expected<std::filesystem::path, ArchiveError> validate_relative_path(std::string_view name);
// The same check; the name as its components joined by one "/".
std::expected<std::string, ArchiveError> normal_relative_name(std::string_view name);

// Equal for two checked names (components separated by one "/") that a case-insensitive file
// system such as vfat, exFAT or NTFS may take for one file: letters of one Unicode case class
// compare equal, and trailing dots and spaces of a component are dropped. Names with different
// keys are never one file there.
std::string same_file_key(std::string_view name);

}  // namespace kestrune
