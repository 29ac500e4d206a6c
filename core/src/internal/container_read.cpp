/*
 * Reads a container's parts and checks them. open_for_reading yields a descriptor for a regular
 * file only. read_header then parses the header and reads its tag. open_header gets the key from a
 * KeyFor and verifies the tag, keeping the header's hash and key. open_chunk uses those to open
 * each chunk in place, and expect_end_of_container checks that nothing trails the last chunk and
 * that the plaintext count matches. Every failure comes back as a FormatError.
 */
#include "container_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace kestrune {

namespace {

std::expected<std::size_t, IoError> read_at(int fd, std::optional<std::uint64_t> offset,
                                            std::span<std::uint8_t> out) {
    // With no offset the read moves the descriptor's shared position; with one it leaves the
    // position alone, so several threads can read one descriptor.
    return offset ? read_full_at(fd, *offset, out) : read_full(fd, out);
}

}  // namespace

FormatError io_error(int error) {
    return FormatError::from_io(IoError::from_errno(error));
}

// A plain input that is not a regular file, as the system's copy calls report it.
FormatError not_a_regular_input(const struct stat& st) {
    // A directory reports EISDIR; a FIFO, device, socket or anything else reports EINVAL.
    return io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
}

FormatError not_a_container() {
    return FormatError::of(FormatError::Kind::InvalidHeader);
}

// Only a regular file is read: a FIFO would wait for a writer before the first byte, and a
// device may never end. `not_regular` is the failure for anything else.
std::expected<int, FormatError> open_for_reading(const std::filesystem::path& path,
                                                 const FormatError& not_regular) {
    // The kind is checked with fstat on this descriptor, not on the path, so the check describes
    // the very object that was opened.
    UniqueFd fd = open_without_waiting(AT_FDCWD, path.c_str());
    if (!fd) {
        return std::unexpected(io_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(io_error(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(not_regular);
    }
    // The caller now owns the descriptor and must close it; on each failure above, the UniqueFd
    // closes it.
    return fd.release();
}

// Reads exactly out.size() bytes of the container (at `offset`, when given): an early end of
// file is Truncated.
std::expected<void, FormatError> read_container(int fd, std::span<std::uint8_t> out,
                                                std::optional<std::uint64_t> offset) {
    auto got = read_at(fd, offset, out);
    if (!got) {
        return std::unexpected(FormatError::from_io(got.error()));
    }
    // A short count is Truncated, not an I/O error: asking for 100 bytes and getting 60 fails
    // here.
    if (*got != out.size()) {
        return std::unexpected(FormatError::of(FormatError::Kind::Truncated));
    }
    return {};
}

// Nothing may follow the last chunk (which ends at `end`, when given).
std::expected<void, FormatError> expect_end_of_container(int fd, std::uint64_t plaintext_seen,
                                                         std::uint64_t plaintext_size,
                                                         std::optional<std::uint64_t> end) {
    std::uint8_t extra = 0;
    // Reads one byte past the last chunk. A trailing byte is reported as Corrupted before the
    // plaintext count is compared, so a file that is both short and padded reports Corrupted.
    auto got = read_at(fd, end, {&extra, 1});
    if (!got) {
        return std::unexpected(FormatError::from_io(got.error()));
    }
    if (*got != 0) {
        return std::unexpected(FormatError::of(FormatError::Kind::Corrupted));
    }
    if (plaintext_seen != plaintext_size) {
        return std::unexpected(FormatError::of(FormatError::Kind::Truncated));
    }
    return {};
}

std::expected<DerivedKey, FormatError> derive_for(const SecretString& password, const Salt& salt,
                                                  const KdfParams& params) {
    auto key = derive_key(password, salt, params);
    if (!key) {
        return std::unexpected(FormatError::from_crypto(key.error()));
    }
    return std::move(*key);
}

std::expected<ReadHeader, FormatError> read_header(int fd, Reading reading) {
    const auto at = [reading](std::uint64_t offset) {
        // InOrder reads the header and then its tag at the file position, one after the other;
        // AtOffsets reads them at 0 and at kHeaderSize.
        return reading == Reading::AtOffsets ? std::optional(offset) : std::nullopt;
    };
    HeaderBytes bytes{};
    if (auto read = read_container(fd, bytes, at(0)); !read) {
        return std::unexpected(read.error());
    }
    // The header is parsed before its tag is read, so a malformed header fails without reading
    // further.
    auto header = Header::from_bytes(bytes);
    if (!header) {
        return std::unexpected(header.error());
    }
    HeaderTag tag{};
    if (auto read = read_container(fd, tag, at(kHeaderSize)); !read) {
        return std::unexpected(read.error());
    }
    return ReadHeader{bytes, *header, tag};
}

std::expected<OpenedHeader, FormatError> open_header(const ReadHeader& read,
                                                     const KeyFor& key_for) {
    auto key = key_for(read.header);
    if (!key) {
        return std::unexpected(key.error());
    }
    const Nonce tag_nonce = nonce_with_counter(read.header.base_nonce, kHeaderTagCounter);
    if (!decrypt_buffer(*key, tag_nonce, read.tag, read.bytes)) {
        return std::unexpected(FormatError::of(FormatError::Kind::WrongPassword));
    }
    // The hash covers the header bytes and the tag, and it goes into every chunk's AAD in
    // open_chunk.
    return OpenedHeader{read.header, header_hash_of(read.bytes, read.tag), std::move(*key)};
}

KeyFor key_from(const SecretString& password) {
    // The password is captured by reference, so the KeyFor must not outlive it.
    return [&password](const Header& header) {
        return derive_for(password, header.salt, header.kdf_params());
    };
}

std::expected<OpenedHeader, FormatError> open_header(int fd, const KeyFor& key_for,
                                                     Reading reading) {
    auto read = read_header(fd, reading);
    if (!read) {
        return std::unexpected(read.error());
    }
    return open_header(*read, key_for);
}

// Opens chunk `index`, sealed in `slot`, in place.
std::expected<void, FormatError> open_chunk(const OpenedHeader& opened, std::uint64_t index,
                                            ChunkSlot& slot) {
    const Header& header = opened.header;
    // Because the AAD holds the header hash, the index and its position among chunk_count, a chunk
    // placed at another index fails to open.
    const ChunkAad aad = chunk_aad(opened.hash, index, position_of(index, header.chunk_count));
    const Nonce nonce = nonce_with_counter(header.base_nonce, index);
    if (!decrypt_in_place(opened.key, nonce, {slot.data.data(), slot.length}, aad)) {
        return std::unexpected(FormatError::of(FormatError::Kind::Corrupted));
    }
    // The tag sits at the end of the sealed bytes: a slot of 65552 bytes leaves 65536 of
    // plaintext.
    slot.length -= kTagSize;
    return {};
}

bool keep_going(const ProgressFn& progress, const ProgressUpdate& update) {
    // With no callback the work always goes on; otherwise a false from the callback stops it.
    return !progress || progress(update);
}

}  // namespace kestrune
