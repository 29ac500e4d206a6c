/*
 * Turns a Header into its 62 fixed-size bytes and back, and gives the per-chunk values derived
 * from it: nonces, associated data, counts, lengths and file offsets. to_bytes and from_bytes
 * handle the fields in the same order, and from_bytes rejects headers whose chunk_size,
 * chunk_count and plaintext_size disagree. That check is what lets plain_length_of and
 * chunk_offset multiply without overflow. header_hash_of must be computed after the header tag
 * exists, since chunk_aad embeds that hash in every chunk.
 */
#include "container_layout.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace kestrune {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'E', 'N', 'C', '1'};
constexpr std::uint8_t kVersion = 1;

template <std::size_t N>
void put_bytes(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Hands out a header's fields in the order they are laid out.
class FieldReader {
  public:
    explicit FieldReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    // No bounds check: the reads in from_bytes add up to exactly kHeaderSize
    // (4+1+16+4+4+1+12+4+8+8 = 62), so the span never runs short.
    std::span<const std::uint8_t> take(std::size_t size) {
        const auto field = rest_.first(size);
        rest_ = rest_.subspan(size);
        return field;
    }
    template <class T>
    T take_be() {
        return get_be<T>(take(sizeof(T)));
    }
    template <std::size_t N>
    void take_into(std::array<std::uint8_t, N>& out) {
        std::ranges::copy(take(N), out.begin());
    }

  private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace

HeaderBytes to_bytes(const Header& header) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize);
    put_bytes(out, kMagic);
    out.push_back(kVersion);
    put_bytes(out, header.salt);
    put_be(out, header.m_cost_kib);
    put_be(out, header.t_cost);
    out.push_back(header.parallelism);
    put_bytes(out, header.base_nonce);
    put_be(out, header.chunk_size);
    put_be(out, header.chunk_count);
    put_be(out, header.plaintext_size);
    // out now holds exactly kHeaderSize bytes, the sizes of the fields put above.
    HeaderBytes bytes{};
    std::ranges::copy(out, bytes.begin());
    return bytes;
}

std::expected<Header, FormatError> Header::from_bytes(
    std::span<const std::uint8_t, kHeaderSize> bytes) {
    const auto invalid = std::unexpected(FormatError::of(FormatError::Kind::InvalidHeader));
    FieldReader fields(bytes);
    if (!std::ranges::equal(fields.take(kMagic.size()), kMagic) ||
        fields.take_be<std::uint8_t>() != kVersion) {
        return invalid;
    }
    Header header;
    fields.take_into(header.salt);
    header.m_cost_kib = fields.take_be<std::uint32_t>();
    header.t_cost = fields.take_be<std::uint32_t>();
    header.parallelism = fields.take_be<std::uint8_t>();
    fields.take_into(header.base_nonce);
    header.chunk_size = fields.take_be<std::uint32_t>();
    header.chunk_count = fields.take_be<std::uint64_t>();
    header.plaintext_size = fields.take_be<std::uint64_t>();

    if (header.chunk_size < kMinChunkSize || header.chunk_size > kMaxChunkSize) {
        return invalid;
    }
    if (header.plaintext_size == 0) {
        if (header.chunk_count != 1) {
            return invalid;
        }
    } else {
        // Keeps plaintext_size + chunk_size - 1 in the count check below from wrapping.
        if (header.plaintext_size > std::numeric_limits<std::uint64_t>::max() - header.chunk_size) {
            return invalid;
        }
        // Rounds up: 2,500,000 bytes in 1,048,576-byte chunks need 3 chunks.
        if (header.chunk_count !=
            (header.plaintext_size + header.chunk_size - 1) / header.chunk_size) {
            return invalid;
        }
    }
    // Guarantees chunk_count * chunk_size fits in 64 bits, so index * chunk_size never wraps for
    // any valid index.
    if (header.chunk_count > std::numeric_limits<std::uint64_t>::max() / header.chunk_size) {
        return invalid;
    }
    return header;
}

Nonce nonce_with_counter(const Nonce& base, std::uint64_t counter) {
    Nonce nonce = base;
    // Bytes 11 down to 4 take the counter low byte first, so it is XORed in big-endian; counter 1
    // flips only the low bit of byte 11, and bytes 0 to 3 are never touched.
    for (int i = 11; i >= 4; --i) {
        nonce[i] ^= static_cast<std::uint8_t>(counter);
        counter >>= 8;
    }
    return nonce;
}

HeaderHash header_hash_of(const HeaderBytes& header, const HeaderTag& tag) {
    std::array<std::uint8_t, kHeaderAndTagSize> input{};
    std::ranges::copy(tag, std::ranges::copy(header, input.begin()).out);
    HeaderHash hash{};
    unsigned int length = 0;
    // SHA-256 always writes 32 bytes, the size of HeaderHash, so the length it reports is not
    // checked.
    EVP_Digest(input.data(), input.size(), hash.data(), &length, EVP_sha256(), nullptr);
    return hash;
}

ChunkAad chunk_aad(const HeaderHash& header_hash, std::uint64_t chunk_index,
                   ChunkPosition position) {
    std::vector<std::uint8_t> out;
    // 32-byte hash, 8-byte index, 1-byte flag: 41 bytes.
    out.reserve(ChunkAad{}.size());
    put_bytes(out, header_hash);
    put_be(out, chunk_index);
    out.push_back(position == ChunkPosition::Last ? 1 : 0);
    ChunkAad aad{};
    std::ranges::copy(out, aad.begin());
    return aad;
}

std::uint64_t chunk_count_for(std::uint64_t plaintext_size, std::uint32_t chunk_size) {
    if (plaintext_size == 0) {
        return 1;
    }
    return plaintext_size / chunk_size + (plaintext_size % chunk_size != 0 ? 1 : 0);
}

ChunkPosition position_of(std::uint64_t index, std::uint64_t chunk_count) {
    // An index at or past chunk_count - 1 counts as Last; an empty plaintext's only chunk, index 0
    // of 1, is Last.
    return index + 1 >= chunk_count ? ChunkPosition::Last : ChunkPosition::NotLast;
}

std::size_t plain_length_of(const Header& header, std::uint64_t index) {
    if (position_of(index, header.chunk_count) == ChunkPosition::NotLast) {
        return header.chunk_size;
    }
    // Last chunk of 2,500,000 bytes in three 1,048,576-byte chunks: 2,500,000 - 2,097,152 =
    // 402,848.
    return static_cast<std::size_t>(header.plaintext_size - index * header.chunk_size);
}

std::uint64_t chunk_offset(const Header& header, std::uint64_t index) {
    // Each earlier chunk takes its plaintext plus a 16-byte tag: chunk 2 of 1 MiB chunks starts at
    // 78 + 2 × 1,048,592 = 2,097,262.
    return kHeaderAndTagSize + index * (std::uint64_t{header.chunk_size} + kTagSize);
}

}  // namespace kestrune
