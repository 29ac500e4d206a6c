#include "entry_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "decompress.h"
#include "stored_run.h"

namespace kestrune {

namespace {

struct OpenedFile {
    UniqueFd fd;
    bool made = false;  // new, with the target's creation mode
};

// Owner-only until its content is complete; an existing file of that name is truncated.
OpenedFile create_file(const FileTarget& target) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd fd(::openat(target.parent->fd(), target.name.c_str(), flags | O_CREAT | O_EXCL,
                         kCreationMode));
    if (fd || errno != EEXIST) {
        return {std::move(fd), true};
    }
    UniqueFd existing(::openat(target.parent->fd(), target.name.c_str(), flags | O_TRUNC));
    if (existing) {
        ::fchmod(existing.get(), kCreationMode);
    }
    return {std::move(existing), false};
}

// A new file whose creation already gave it its mode needs no change of mode.
void close_file(OpenedFile file, const FileTarget& target, ExtractedFile& result) {
    UniqueFd fd = std::move(file.fd);
    if (!file.made || target.permissions != target.created_mode) {
        ::fchmod(fd.get(), target.permissions);
    }
    if (auto closed = fd.close(); !closed && !result.io) {
        result.io = closed.error();
    }
}

}  // namespace

// Decompresses into the target. Decoding goes on after a write failure so that a bad stream or
// an exceeded limit is still reported before the write failure, as they would be by decoding
// first and writing after. With a pool, our writer's blocks are decoded on its threads, and
// stored ones written from where the input lends them.
ExtractedFile inflate_to_file(const FileTarget& target, ByteReader& input, std::uint64_t cap,
                              WorkPool* pool) {
    ExtractedFile result;
    OpenedFile file = create_file(target);
    if (!file.fd) {
        result.io = IoError::from_errno(errno);
    }
    const Inflater::Sink sink =
        [&](std::span<const std::uint8_t> piece) -> std::expected<void, IoError> {
        if (!result.io) {
            if (auto ok = write_all(file.fd.get(), piece); !ok) {
                result.io = ok.error();
            }
        }
        return {};
    };
    const PiecesSink pieces = [&](Pieces run) -> std::expected<void, IoError> {
        if (!result.io) {
            if (auto ok = write_pieces(file.fd.get(), run); !ok) {
                result.io = ok.error();
            }
        }
        return {};
    };
    auto note = [&result](const DecompressError& error) {
        switch (error.kind) {
            case DecompressError::Kind::CapExceeded:
                result.over_cap = true;
                break;
            case DecompressError::Kind::Malformed:
                result.invalid = true;
                break;
            case DecompressError::Kind::Io:
                // A read failure is the caller's to report.
                if (error.io.kind == IoErrorKind::OutOfMemory && !result.io) {
                    result.io = error.io;
                }
                break;
        }
    };
    auto produced = pool != nullptr ? inflate_in_parallel(input, cap, sink, *pool, pieces)
                                    : inflate_serially(input, cap, sink);
    if (produced) {
        result.produced = *produced;
    } else {
        note(produced.error());
    }
    if (file.fd) {
        close_file(std::move(file), target, result);
    }
    return result;
}

namespace {

// An entry of stored blocks only, written from its data.
ExtractedFile write_stored(const FileTarget& target, std::span<const std::uint8_t> data,
                           std::uint64_t length) {
    ExtractedFile result;
    result.produced = length;
    OpenedFile file = create_file(target);
    if (!file.fd) {
        result.io = IoError::from_errno(errno);
        return result;
    }
    if (auto ok = write_stored_run(file.fd.get(), data); !ok) {
        result.io = ok.error();
    }
    close_file(std::move(file), target, result);
    return result;
}

// Output room of the whole-buffer decoder, per worker thread.
constexpr std::size_t kWholeOutputLimit = 4u << 20;

// A whole-buffer decoder is about twice as fast as zlib, so it is tried first for an entry read
// whole. Anything but a clean success (more output than its room or than the cap, a malformed
// or unfinished stream) is decoded again by the streaming decoder, which alone decides how the
// entry fails. The output room is wiped after each entry, as far as it was written.
ExtractedFile decode_buffered(const FileTarget& target, std::span<const std::uint8_t> data,
                              std::uint64_t cap) {
    if (const auto stored = stored_run_length(data, cap)) {
        return write_stored(target, data, *stored);
    }
    thread_local WipedRoom output(kWholeOutputLimit);
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(cap, output.capacity()));
    const auto decoded = inflate_whole_fast(data, output.room().first(room));
    // A failed decoding may have written anywhere in its room.
    output.wrote(decoded ? *decoded : room);
    if (decoded) {
        ExtractedFile result;
        result.produced = *decoded;
        OpenedFile file = create_file(target);
        if (file.fd) {
            if (auto ok = write_all(file.fd.get(), output.bytes()); !ok) {
                result.io = ok.error();
            }
            close_file(std::move(file), target, result);
        } else {
            result.io = IoError::from_errno(errno);
        }
        output.wipe();
        return result;
    }
    output.wipe();
    SpanReader input(data);
    return inflate_to_file(target, input, cap, nullptr);
}

}  // namespace

// Nothing may escape a worker: an allocation failure is the entry's I/O error.
ExtractedFile extract_buffered(const FileTarget& target, std::span<const std::uint8_t> data,
                               std::uint64_t cap) {
    return unless_out_of_memory(kExtracting, [&] { return decode_buffered(target, data, cap); });
}

}  // namespace kestrune
