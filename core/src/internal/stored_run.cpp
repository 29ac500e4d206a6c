/*
 * Handles deflate streams made only of stored blocks that start on byte boundaries: it measures
 * the content they hold and writes that content to a file descriptor with writev, straight from
 * the stream's bytes without copying. stored_run_length checks every header and length against the
 * stream and stops at the final block. for_each_block does not check them, so write_stored_run
 * needs a run already checked that way. write_pieces writes any list of byte spans the same way.
 */
#include "stored_run.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "zlib_rules.h"

namespace kestrune {

namespace {

using deflate::kStoredHeaderSize;
using deflate::StoredHeader;

// A stored block's header at a byte boundary, if the stream holds one there.
std::optional<StoredHeader> block_at(std::span<const std::uint8_t> stream, std::size_t at) {
    // Comparing what is left, rather than at plus the header size, keeps the sum from overflowing.
    if (stream.size() - at < kStoredHeaderSize) {
        return std::nullopt;
    }
    return deflate::read_stored_header(stream.subspan(at).first<kStoredHeaderSize>());
}

// Calls `use` with each block's content in order, up to the final block.
template <typename Use>
void for_each_block(std::span<const std::uint8_t> stream, const Use& use) {
    for (std::size_t at = 0;;) {
        // The stream must hold a whole run up to a final block, as stored_run_length checks.
        const StoredHeader block = *block_at(stream, at);
        use(stream.subspan(at + kStoredHeaderSize, block.length));
        at += kStoredHeaderSize + block.length;
        if (block.last) {
            return;
        }
    }
}

// Vectors per call: a run of blocks of 64 KiB takes a few calls even for the longest entries
// read whole.
constexpr std::size_t kVectorsPerCall = std::min<std::size_t>(IOV_MAX, 256);

std::expected<void, IoError> write_vectors(int fd, std::span<iovec> vectors) {
    while (!vectors.empty()) {
        const ssize_t n = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        auto left = static_cast<std::size_t>(n);
        // After a partial write, whole vectors it covered are dropped and the next one is trimmed:
        // n = 100 over lengths 60 and 70 drops the first and leaves the second at 30 bytes,
        // starting 40 in.
        while (!vectors.empty() && left >= vectors.front().iov_len) {
            left -= vectors.front().iov_len;
            vectors = vectors.subspan(1);
        }
        if (left > 0) {
            vectors.front().iov_base = static_cast<std::uint8_t*>(vectors.front().iov_base) + left;
            vectors.front().iov_len -= left;
        }
    }
    return {};
}

}  // namespace

std::optional<std::uint64_t> stored_run_length(std::span<const std::uint8_t> stream,
                                               std::uint64_t cap) {
    std::uint64_t total = 0;
    for (std::size_t at = 0;;) {
        const auto block = block_at(stream, at);
        // The length is compared with what remains after the header, so a header claiming more
        // than the stream holds fails without overflow.
        if (!block || block->length > stream.size() - at - kStoredHeaderSize) {
            return std::nullopt;
        }
        total += block->length;
        // Checked per block, so reading stops as soon as the total passes cap.
        if (total > cap) {
            return std::nullopt;
        }
        at += kStoredHeaderSize + block->length;
        if (block->last) {
            return total;
        }
    }
}

std::expected<void, IoError> write_stored_run(int fd, std::span<const std::uint8_t> stream) {
    std::array<iovec, kVectorsPerCall> vectors;
    std::size_t count = 0;
    std::expected<void, IoError> result;
    for_each_block(stream, [&](std::span<const std::uint8_t> content) {
        // After a failed write the remaining blocks are skipped; empty blocks take no vector.
        if (!result || content.empty()) {
            return;
        }
        vectors[count++] = {const_cast<std::uint8_t*>(content.data()), content.size()};
        if (count == vectors.size()) {
            result = write_vectors(fd, std::span(vectors).first(count));
            count = 0;
        }
    });
    if (result && count > 0) {
        result = write_vectors(fd, std::span(vectors).first(count));
    }
    return result;
}

std::expected<void, IoError> write_pieces(int fd,
                                          std::span<const std::span<const std::uint8_t>> pieces) {
    std::array<iovec, kVectorsPerCall> vectors;
    while (!pieces.empty()) {
        // Pieces go out at most kVectorsPerCall at a time, each batch written fully before the
        // next.
        const std::size_t count = std::min(pieces.size(), vectors.size());
        for (std::size_t i = 0; i < count; ++i) {
            vectors[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
        }
        if (auto ok = write_vectors(fd, std::span(vectors).first(count)); !ok) {
            return ok;
        }
        pieces = pieces.subspan(count);
    }
    return {};
}

}  // namespace kestrune
