#include "pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "io.h"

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

// Moving a folder to another parent rewrites its ".." entry, which needs write permission on
// the folder itself: a restored folder without it is opened up for the move only.
std::expected<void, PipelineError> move_entry(const fs::path& from, const fs::path& to) {
    struct stat st {};
    const bool locked_folder =
        ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    if (locked_folder) {
        ::chmod(from.c_str(), (st.st_mode & 07777) | S_IWUSR);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        if (locked_folder) {
            ::chmod(from.c_str(), st.st_mode & 07777);
        }
        return io_failure(error);
    }
    if (locked_folder) {
        ::chmod(to.c_str(), st.st_mode & 07777);
    }
    return {};
}

// Moves every entry of `from` into `into`, in listing order; the first failure stops.
std::expected<void, PipelineError> move_entries(const fs::path& from, const fs::path& into) {
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) {
        return io_failure(errno);
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) {
                return io_failure(error);
            }
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (auto moved = move_entry(from / name, into / name); !moved) {
            ::closedir(dir);
            return moved;
        }
    }
}

}  // namespace

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths_with_progress(
    std::span<const fs::path> inputs, const fs::path& output, const SecretString& password,
    const KdfParams& kdf, const ProgressFn& progress) {
    auto archive = TempFile::create_in(folder_of(output));
    if (!archive) {
        return std::unexpected(PipelineError::from_io(archive.error()));
    }
    BuildOptions options;
    // The archive file may lie inside a chosen folder: it must not archive itself.
    struct stat own {};
    if (::fstat(archive->fd(), &own) == 0) {
        options.exclude.push_back({own.st_dev, own.st_ino});
    }
    FdWriter writer(archive->fd());
    auto built = build_archive(inputs, writer, options);
    if (!built) {
        return std::unexpected(built.error());
    }
    if (auto flushed = writer.flush(); !flushed) {
        return std::unexpected(PipelineError::from_io(flushed.error()));
    }
    if (auto closed = archive->close(); !closed) {
        return std::unexpected(PipelineError::from_io(closed.error()));
    }
    if (auto sealed = encrypt_file_with_progress(archive->path(), output, password, kdf, progress);
        !sealed) {
        return std::unexpected(PipelineError::from_format(sealed.error()));
    }
    return std::move(built->warnings);
}

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir_with_progress(
    const fs::path& input, const fs::path& dest_dir, const SecretString& password,
    const ProgressFn& progress) {
    auto archive = TempFile::create_in(folder_of(input));
    if (!archive) {
        return std::unexpected(PipelineError::from_io(archive.error()));
    }
    if (auto closed = archive->close(); !closed) {
        return std::unexpected(PipelineError::from_io(closed.error()));
    }
    if (auto opened = decrypt_file_with_progress(input, archive->path(), password, progress);
        !opened) {
        return std::unexpected(PipelineError::from_format(opened.error()));
    }

    const fs::path dest = without_trailing_separators(dest_dir);
    const fs::path parent = folder_of(dest);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        return io_failure(ec.value());
    }
    auto extraction = TempDir::create_in(parent);
    if (!extraction) {
        return std::unexpected(PipelineError::from_io(extraction.error()));
    }
    {
        const int fd = ::open(archive->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return io_failure(errno);
        }
        FdReader reader(fd);
        auto extracted =
            extract_archive_with_limits(reader, extraction->path(), kDefaultExtractLimits);
        ::close(fd);
        if (!extracted) {
            return std::unexpected(extracted.error());
        }
    }

    struct stat st {};
    if (::stat(dest.c_str(), &st) != 0) {
        if (::rename(extraction->path().c_str(), dest.c_str()) != 0) {
            return io_failure(errno);
        }
        extraction->release();
        return std::vector<ArchiveWarning>{};
    }
    if (auto moved = move_entries(extraction->path(), dest); !moved) {
        return std::unexpected(moved.error());
    }
    return std::vector<ArchiveWarning>{};
}

}  // namespace kestrune
