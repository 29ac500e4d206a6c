// Reading a container's parts and checking them, as decryption does and as the encryptor does
// with what it wrote: the header with its tag and key, each chunk, the end of the file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "chunk_pipeline.h"
#include "container_layout.h"
#include "crypto.h"
#include "format.h"
#include "format_error.h"

namespace kestrune {

FormatError io_error(int error);

// A plain input that is not a regular file, as the system's copy calls report it.
FormatError not_a_regular_input(const struct stat& st);

FormatError not_a_container();

// Only a regular file is read: a FIFO would wait for a writer before the first byte, and a
// device may never end. `not_regular` is the failure for anything else.
std::expected<int, FormatError> open_for_reading(const std::filesystem::path& path,
                                                 const FormatError& not_regular);

// Where a pass reads the container: at the file's position, or each part at its own offset
// (by several threads sharing one descriptor).
enum class Reading { InOrder, AtOffsets };

// Reads exactly out.size() bytes of the container (at `offset`, when given): an early end of
// file is Truncated.
std::expected<void, FormatError> read_container(int fd, std::span<std::uint8_t> out,
                                                std::optional<std::uint64_t> offset = {});

// Nothing may follow the last chunk (which ends at `end`, when given).
std::expected<void, FormatError> expect_end_of_container(int fd, std::uint64_t plaintext_seen,
                                                         std::uint64_t plaintext_size,
                                                         std::optional<std::uint64_t> end = {});

struct OpenedHeader {
    Header header;
    HeaderHash hash;
    DerivedKey key;
};

// The key for a header's salt and parameters.
using KeyFor = std::function<std::expected<DerivedKey, FormatError>(const Header&)>;

std::expected<DerivedKey, FormatError> derive_for(const SecretString& password, const Salt& salt,
                                                  const KdfParams& params);

// A header read and checked on its own, and its tag, not verified yet.
struct ReadHeader {
    HeaderBytes bytes;
    Header header;
    HeaderTag tag;
};

// Reads the header and checks it, then reads its tag.
std::expected<ReadHeader, FormatError> read_header(int fd, Reading reading = Reading::InOrder);

// Gets the key for the header's parameters from `key_for` and verifies the tag with it.
std::expected<OpenedHeader, FormatError> open_header(const ReadHeader& read, const KeyFor& key_for);

// The key derived from `password` and the header's own salt and parameters.
KeyFor key_from(const SecretString& password);

// Reads and checks the header and its tag, gets the key for the header's parameters from
// `key_for` and verifies the tag with it.
std::expected<OpenedHeader, FormatError> open_header(int fd, const KeyFor& key_for,
                                                     Reading reading = Reading::InOrder);

// Opens chunk `index`, sealed in `slot`, in place.
std::expected<void, FormatError> open_chunk(const OpenedHeader& opened, std::uint64_t index,
                                            ChunkSlot& slot);

bool keep_going(const ProgressFn& progress, const ProgressUpdate& update);

}  // namespace kestrune
