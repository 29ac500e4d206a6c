#include "pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "format.h"
#include "io.h"
#include "path_text.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

std::unexpected<PipelineError> io_failure(int error) {
    return std::unexpected(PipelineError::from_io(IoError::from_errno(error)));
}

// "out/" names the folder "out", whose parent is the current folder.
fs::path without_trailing_separators(fs::path path) {
    while (path.has_relative_path() && !path.has_filename()) {
        path = path.parent_path();
    }
    return path;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A clash between a restored entry and what the destination holds under its name: the
// failure names the destination's entry.
std::unexpected<PipelineError> clash_failure(int error, const fs::path& entry) {
    PipelineError failure = PipelineError::from_io(IoError::from_errno(error));
    failure.clash = entry;
    return std::unexpected(std::move(failure));
}

bool is_clash(int error) {
    return error == ENOTDIR || error == EISDIR || error == ENOTEMPTY || error == EEXIST;
}

// Moving a folder to another parent rewrites its ".." entry, which needs write permission on
// the folder itself: a restored folder without it is opened up for the move only, and closed
// again through a descriptor, whatever its new name holds by then.
std::expected<void, PipelineError> move_entry(int from, int into, const std::string& name,
                                              const fs::path& target) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return io_failure(errno);
    }
    UniqueFd locked;
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        if (::fchmodat(from, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
            return io_failure(errno);
        }
        locked.reset(::openat(from, name.c_str(), kFolderFlags));
        if (!locked) {
            return io_failure(errno);
        }
    }
    if (::renameat(from, name.c_str(), into, name.c_str()) != 0) {
        const int error = errno;
        if (locked) {
            ::fchmod(locked.get(), st.st_mode & 07777);
        }
        return is_clash(error) ? clash_failure(error, target) : io_failure(error);
    }
    if (locked) {
        ::fchmod(locked.get(), st.st_mode & 07777);
    }
    return {};
}

// Calls `visit` with the name of every entry of the open folder `folder`, in listing order;
// the first failure stops.
template <class Visit>
std::expected<void, PipelineError> for_each_entry(int folder, Visit&& visit) {
    // A listing of its own, from the start.
    const UniqueFd listing(::openat(folder, ".", kFolderFlags));
    if (!listing) {
        return io_failure(errno);
    }
    FolderLister lister;
    std::expected<void, PipelineError> visited;
    auto listed = for_each_folder_entry(lister, listing.get(), [&](const FolderEntry& entry) {
        visited = visit(std::string(entry.name));
        return visited.has_value();
    });
    if (!listed) {
        return std::unexpected(PipelineError::from_io(listed.error()));
    }
    return visited;
}

// The failure the rename of `name` from `from` into `into` would meet in what `into` holds
// now, as the system would report it: a folder replaces only an empty folder, a file only what
// is not a folder. A folder whose content cannot be listed counts as a clash.
std::expected<void, PipelineError> check_replaceable(int from, int into, const std::string& name,
                                                     const fs::path& target) {
    struct stat held {};
    if (::fstatat(into, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::expected<void, PipelineError>{} : io_failure(errno);
    }
    struct stat source {};
    if (::fstatat(from, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
        return io_failure(errno);
    }
    if (!S_ISDIR(source.st_mode)) {
        return S_ISDIR(held.st_mode) ? clash_failure(EISDIR, target)
                                     : std::expected<void, PipelineError>{};
    }
    if (!S_ISDIR(held.st_mode)) {
        return clash_failure(ENOTDIR, target);
    }
    const UniqueFd inner(::openat(into, name.c_str(), kFolderFlags));
    if (!inner) {
        return clash_failure(ENOTEMPTY, target);
    }
    auto listed = for_each_entry(inner.get(), [&](const std::string&) {
        return std::expected<void, PipelineError>(clash_failure(ENOTEMPTY, target));
    });
    if (!listed && listed.error().clash.empty()) {
        return clash_failure(ENOTEMPTY, target);
    }
    return listed;
}

// Moves every entry of the open folder `from` into `into`, in listing order. Every clash is
// looked for before the first move, so that a refused move leaves `into` as it was.
std::expected<void, PipelineError> move_entries(int from, const fs::path& into) {
    const UniqueFd into_fd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!into_fd) {
        return errno == ENOTDIR ? clash_failure(ENOTDIR, into) : io_failure(errno);
    }
    auto clear = for_each_entry(from, [&](const std::string& name) {
        return check_replaceable(from, into_fd.get(), name, into / name);
    });
    if (!clear) {
        return clear;
    }
    return for_each_entry(from, [&](const std::string& name) {
        return move_entry(from, into_fd.get(), name, into / name);
    });
}

// The missing folders of a path, made one by one with 0o777 before the file-creation mask; those
// made here are removed again (when still empty) unless kept.
class MissingFolders {
  public:
    MissingFolders() = default;
    MissingFolders(const MissingFolders&) = delete;
    MissingFolders& operator=(const MissingFolders&) = delete;
    ~MissingFolders() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            ::rmdir(it->c_str());
        }
    }

    std::expected<void, PipelineError> make(const fs::path& path) {
        std::vector<fs::path> missing;
        struct stat st {};
        for (fs::path p = path; !p.empty() && ::stat(p.c_str(), &st) != 0;
             p = p.has_relative_path() ? p.parent_path() : fs::path()) {
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0777) == 0) {
                made_.push_back(*it);
            } else if (errno != EEXIST) {
                return io_failure(errno);
            }
        }
        return {};
    }

    void keep() noexcept { made_.clear(); }

  private:
    std::vector<fs::path> made_;
};

// The first final name that two inputs share: the restore would keep only one of them.
std::optional<std::string> repeated_name(std::span<const fs::path> inputs) {
    std::set<std::string> seen;
    for (const fs::path& input : inputs) {
        auto name = path_text::file_name(input.native());
        if (name && !seen.insert(*name).second) {
            return name;
        }
    }
    return std::nullopt;
}

// The input that `output` names, by device and inode whatever the spelling: the rename into
// place would replace it with its own container. An input that is a link counts by what it
// points to as well; an output that is a link does not, since the rename replaces the link.
std::optional<fs::path> input_named_by(std::span<const fs::path> inputs, const fs::path& output) {
    struct stat out {};
    if (::lstat(output.c_str(), &out) != 0) {
        return std::nullopt;
    }
    auto same = [&out](const struct stat& st) {
        return st.st_dev == out.st_dev && st.st_ino == out.st_ino;
    };
    for (const fs::path& input : inputs) {
        struct stat own {};
        struct stat target {};
        if ((::lstat(input.c_str(), &own) == 0 && same(own)) ||
            (::stat(input.c_str(), &target) == 0 && same(target))) {
            return input;
        }
    }
    return std::nullopt;
}

// One bar for the whole encryption, from the build's progress and then the sealing's.
// The calls never go back, and only the last, Done, reaches the whole.
class EncryptionProgress {
  public:
    static constexpr std::uint64_t kWhole = 1'000'000;
    // Measured on a 2 GB job: the build takes about three quarters; sealing, in which every
    // chunk is read back and checked as it is sealed, the rest.
    static constexpr double kBuildShare = 0.75;

    explicit EncryptionProgress(const ProgressFn& progress) : progress_(progress) {}

    bool building(const BuildProgress& build) {
        const double part = build.work_seen == 0 ? 0.0
                                                 : static_cast<double>(build.work_done) /
                                                       static_cast<double>(build.work_seen);
        return report({.phase = ProgressPhase::Archiving}, kBuildShare * part);
    }

    // The sealing's calls, one for each chunk sealed and checked.
    bool chunk(const ProgressUpdate& update) {
        chunks_seen_ = true;
        last_ = update;
        const double part = update.bytes_total == 0
                                ? 1.0
                                : std::min(1.0, static_cast<double>(update.bytes_done) /
                                                    static_cast<double>(update.bytes_total));
        return report({.chunk_index = update.chunk_index, .chunk_count = update.chunk_count},
                      kBuildShare + (1.0 - kBuildShare) * part);
    }

    // Once the container is in place; a cancel is too late to be seen.
    void done() {
        if (!progress_ || !chunks_seen_) {
            return;
        }
        shown_ = kWhole;
        progress_({.chunk_index = last_.chunk_index,
                   .chunk_count = last_.chunk_count,
                   .bytes_done = kWhole,
                   .bytes_total = kWhole,
                   .phase = ProgressPhase::Done});
    }

  private:
    bool report(ProgressUpdate update, double share) {
        if (!progress_) {
            return true;
        }
        // Short of the whole until the end, whatever the rounding of the percentage.
        constexpr std::uint64_t kMost = kWhole / 100 * 99;
        const auto done = static_cast<std::uint64_t>(share * static_cast<double>(kWhole));
        shown_ = std::max(shown_, std::min(done, kMost));
        update.bytes_done = shown_;
        update.bytes_total = kWhole;
        return progress_(update);
    }

    const ProgressFn& progress_;
    std::uint64_t shown_ = 0;
    bool chunks_seen_ = false;
    ProgressUpdate last_;
};

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths(
    std::span<const fs::path> inputs, const fs::path& output, const SecretString& password,
    const KdfParams& kdf, EncryptionProgress& job) {
    // Refused before anything is written.
    if (auto name = repeated_name(inputs)) {
        return std::unexpected(PipelineError::same_name(std::move(*name)));
    }
    if (auto input = input_named_by(inputs, output)) {
        return std::unexpected(PipelineError::output_is_input(std::move(*input)));
    }
    const fs::path folder = folder_of(output);
    remove_stale_temporaries(folder);
    // Unnamed, so it cannot be found by the walk below nor outlive a killed process. Where the
    // file system allows, it is the container's own file: the archive is written at the
    // chunks' offsets and sealed there, named only once verified.
    // What is written before it is sealed is masked: nothing readable reaches the disk.
    auto mask = ArchiveMask::draw();
    if (!mask) {
        return std::unexpected(PipelineError::from_io(mask.error()));
    }
    auto container = TempFile::create_nameable_in(folder);
    if (!container) {
        return std::unexpected(PipelineError::from_io(container.error()));
    }
    const ArchivePlacement placement =
        container->has_value() ? ArchivePlacement::InContainer : ArchivePlacement::Apart;
    auto archive = placement == ArchivePlacement::InContainer
                       ? std::expected<TempFile, IoError>(std::move(**container))
                       : TempFile::create_unnamed_in(folder);
    if (!archive) {
        return std::unexpected(PipelineError::from_io(archive.error()));
    }
    // The key does not depend on the archive: it is derived while the archive is built, and the
    // chunks begun once it is are written as they will be sealed.
    ContainerKey key = ContainerKey::derive(password, kdf);
    if (placement == ArchivePlacement::InContainer) {
        mask->follow(key);
    }
    FdWriter writer(archive->fd(),
                    placement == ArchivePlacement::InContainer ? kContainerLayout : FileLayout{},
                    &*mask);
    auto built =
        build_archive(inputs, writer, BuildOptions{.progress = [&job](const BuildProgress& build) {
                          return job.building(build);
                      }});
    if (!built) {
        // What the restore would refuse is the selection's fault, not the archive's.
        if (built.error().kind == ArchiveError::Kind::LimitExceeded) {
            return std::unexpected(PipelineError::beyond_restore_limits(built.error().text));
        }
        return std::unexpected(PipelineError::from_archive(std::move(built.error())));
    }
    // A container that restores to nothing is refused before it is sealed or placed.
    if (built->entry_count == 0) {
        return std::unexpected(PipelineError::nothing_stored(std::move(built->warnings)));
    }
    if (auto flushed = writer.flush(); !flushed) {
        return std::unexpected(PipelineError::from_io(flushed.error()));
    }
    const ProgressFn sealing = [&job](const ProgressUpdate& update) { return job.chunk(update); };
    auto sealed = seal_archive_with_progress(std::move(*archive), placement, writer.position(),
                                             std::move(key), *mask, output, sealing);
    if (!sealed) {
        return std::unexpected(PipelineError::from_format(sealed.error()));
    }
    return std::move(built->warnings);
}

// Moves the extracted entries into place: the extraction folder becomes `dest`, or its entries
// join an existing `dest`. The folder is reached through its descriptor; a name that no longer
// holds it fails the job before anything outside it is touched.
std::expected<void, PipelineError> place(TempDir& extraction, mode_t shared_mode,
                                         const fs::path& dest) {
    struct stat st {};
    if (::stat(dest.c_str(), &st) != 0) {
        // Private until now; its own mode only once it is the destination.
        if (auto renamed = extraction.rename_to(dest.filename().native(), shared_mode); !renamed) {
            return std::unexpected(PipelineError::from_io(renamed.error()));
        }
        return {};
    }
    if (!extraction.still_named()) {
        return std::unexpected(PipelineError::from_io(
            IoError::custom(IoErrorKind::Other, std::string(kFolderReplaced))));
    }
    // With no entry to move, nothing else would notice.
    if (!S_ISDIR(st.st_mode)) {
        return clash_failure(ENOTDIR, dest);
    }
    return move_entries(extraction.fd(), dest);
}

std::expected<void, PipelineError> decrypt_to_dir(const fs::path& input, const fs::path& dest_dir,
                                                  const SecretString& password,
                                                  const ProgressFn& progress) {
    auto container = OpenedContainer::open(input, password);
    if (!container) {
        return std::unexpected(PipelineError::from_format(container.error()));
    }
    // Earlier runs kept their decrypted archive beside the container.
    remove_stale_temporaries(folder_of(input));

    // A container failure comes before any failure of the destination: when the destination
    // cannot be prepared, the chunks are all checked before that is reported.
    auto container_first = [&](PipelineError error) -> std::unexpected<PipelineError> {
        if (auto checked = container->stream_to(progress, [](ByteReader&) {}); !checked) {
            return std::unexpected(PipelineError::from_format(checked.error()));
        }
        return std::unexpected(std::move(error));
    };
    const fs::path dest = without_trailing_separators(dest_dir);
    const fs::path parent = folder_of(dest);
    MissingFolders parents;
    if (auto made = parents.make(parent); !made) {
        return container_first(made.error());
    }
    remove_stale_temporaries(parent);
    auto extraction = TempDir::create_in(parent);
    if (!extraction) {
        return container_first(PipelineError::from_io(extraction.error()));
    }
    // What a folder made with 0o777 gets.
    const mode_t shared_mode = 0777 & ~file_creation_mask();
    std::expected<void, ArchiveError> extracted;
    auto streamed = container->stream_to(progress, [&](ByteReader& plaintext) {
        extracted = extract_archive_into(plaintext, extraction->fd(), kDefaultExtractLimits);
    });
    // The container's failure comes first: the extractor may have failed on what it caused.
    if (!streamed) {
        return std::unexpected(PipelineError::from_format(streamed.error()));
    }
    if (!extracted) {
        return std::unexpected(PipelineError::from_archive(std::move(extracted.error())));
    }
    parents.keep();
    return place(*extraction, shared_mode, dest);
}

// Running out of memory anywhere in a job is an I/O error like any other; the temporary objects
// remove themselves on the way out. The stack the job used is wiped before the caller sees its
// result.
template <class Job>
std::invoke_result_t<Job> run_job(std::string_view doing, Job&& job) {
    std::invoke_result_t<Job> result = unless_out_of_memory(doing, std::forward<Job>(job));
    wipe_stack_below();
    return result;
}

}  // namespace

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths_with_progress(
    std::span<const fs::path> inputs, const fs::path& output, const SecretString& password,
    const KdfParams& kdf, const ProgressFn& progress) {
    return run_job("chiffrer", [&] {
        EncryptionProgress job(progress);
        auto encrypted = encrypt_paths(inputs, output, password, kdf, job);
        if (encrypted) {
            job.done();
        }
        return encrypted;
    });
}

std::expected<void, PipelineError> decrypt_to_dir_with_progress(const fs::path& input,
                                                                const fs::path& dest_dir,
                                                                const SecretString& password,
                                                                const ProgressFn& progress) {
    return run_job("déchiffrer",
                   [&] { return decrypt_to_dir(input, dest_dir, password, progress); });
}

}  // namespace kestrune
