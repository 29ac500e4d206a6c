// The bytes of a .enc container: its layout, the header codec, the nonces and the chunks'
// associated data.
//
// Layout (integers big-endian, offsets from the start of the file):
//
//   0   4  magic "ENC1"
//   4   1  version, 1
//   5  16  Argon2id salt
//  21   4  m_cost_kib  ┐
//  25   4  t_cost      ├ the KdfParams the key was derived with
//  29   1  parallelism ┘
//  30  12  base nonce
//  42   4  chunk_size (written as 1 MiB; read from 1 KiB to 64 MiB)
//  46   8  chunk_count
//  54   8  plaintext_size
//  62  16  header tag: AES-256-GCM over an empty plaintext, the 62 header bytes as associated
//          data, under the base nonce whose last 8 bytes are XORed with kHeaderTagCounter
//  78   …  chunk_count chunks, each ciphertext followed by its 16-byte tag; every chunk holds
//          chunk_size plaintext bytes but the last, and an empty plaintext is one empty chunk
//
// Chunk i is sealed under the base nonce with its last 8 bytes XORed with i, and with the
// associated data SHA-256(header ‖ header tag) ‖ i (8 bytes) ‖ final-chunk flag (1 byte).
// Chunk indices stay below 2^54, so no chunk nonce meets the header-tag nonce; the salt is
// fresh for every file, so the key (and with it every nonce) is too. The hash binds each chunk
// to this header, the index to its position, and the flag keeps any other chunk from passing
// as the last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "byte_stream.h"
#include "crypto.h"
#include "format_error.h"

namespace kestrune {

inline constexpr std::size_t kHeaderSize = 62;
inline constexpr std::size_t kHeaderAndTagSize = kHeaderSize + kTagSize;
inline constexpr std::uint32_t kWrittenChunkSize = 1048576;
inline constexpr std::uint32_t kMinChunkSize = 1024;
inline constexpr std::uint32_t kMaxChunkSize = 67108864;
// Mixed into the base nonce for the header tag; outside every chunk index (< 2^54).
inline constexpr std::uint64_t kHeaderTagCounter = 0xFFFFFFFFFFFFFFFFull;

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;
using HeaderTag = std::array<std::uint8_t, kTagSize>;

struct Header {
    Salt salt{};
    std::uint32_t m_cost_kib = 0;
    std::uint32_t t_cost = 0;
    std::uint8_t parallelism = 0;
    Nonce base_nonce{};
    std::uint32_t chunk_size = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t plaintext_size = 0;

    static std::expected<Header, FormatError> from_bytes(
        std::span<const std::uint8_t, kHeaderSize> bytes);
    KdfParams kdf_params() const { return {m_cost_kib, t_cost, parallelism}; }
};

HeaderBytes to_bytes(const Header& header);

// The base nonce with its last 8 bytes XORed with `counter` (a chunk index, or
// kHeaderTagCounter).
Nonce nonce_with_counter(const Nonce& base, std::uint64_t counter);

using HeaderHash = std::array<std::uint8_t, 32>;
using ChunkAad = std::array<std::uint8_t, 41>;

HeaderHash header_hash_of(const HeaderBytes& header, const HeaderTag& tag);

enum class ChunkPosition { NotLast, Last };

ChunkAad chunk_aad(const HeaderHash& header_hash, std::uint64_t chunk_index,
                   ChunkPosition position);

std::uint64_t chunk_count_for(std::uint64_t plaintext_size, std::uint32_t chunk_size);

ChunkPosition position_of(std::uint64_t index, std::uint64_t chunk_count);

// Plaintext bytes of chunk `index`; the header check guarantees the product fits.
std::size_t plain_length_of(const Header& header, std::uint64_t index);

// Offset of chunk `index` in a container; only for headers of containers written here, whose
// chunks fit in a file.
std::uint64_t chunk_offset(const Header& header, std::uint64_t index);

// Where a container written in place holds plaintext byte p: at its chunk's offset, with room
// for the header before the first chunk and for a tag after each.
inline constexpr FileLayout kContainerLayout{kHeaderAndTagSize, kWrittenChunkSize, kTagSize};

}  // namespace kestrune
