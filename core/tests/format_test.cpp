/*
 * Tests the encrypted container format end to end. `header_bytes` builds a header by hand.
 * `reference_open` reads a whole container straight from its byte layout with the crypto
 * primitives and no engine code, so engine output can be checked against a second reading. Header
 * parsing and writing, the per-chunk associated data and the error texts are tested first. Then
 * whole files are sealed and opened: sizes around chunk boundaries, progress calls, cancellation,
 * damaged input, files that change while read, leftover plaintext in memory, and a process whose
 * random source is broken. Most file tests end by counting the scratch folder's entries, which
 * shows that no temporary or partial output was left behind.
 */
#include "format.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/crypto.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "archive.h"
#include "container_support.h"
#include "test_support.h"

namespace kestrune {
namespace {

// One mebibyte, the chunk size the engine is expected to write. `reference_open` checks that the
// size read from the header equals it, and `expected_calls` divides sizes by it.
constexpr std::size_t kChunk = 1048576;
namespace fs = std::filesystem;
using Kind = FormatError::Kind;

// Writes the low `bytes` bytes of `value` big-endian, filling from the last byte back and dropping
// higher bits; e.g. put_be(out, 65536, 4) gives 00 01 00 00.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// Reads `bytes` bytes big-endian, the inverse of put_be for values that fit, shifting each earlier
// byte up eight bits.
std::uint64_t get_be(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// Header bytes laid out by hand from the field table.
std::array<std::uint8_t, kHeaderSize> header_bytes(std::uint32_t chunk_size,
                                                   std::uint64_t chunk_count,
                                                   std::uint64_t plaintext_size) {
    // Value-initialised, so a field left unwritten reads as zero.
    std::array<std::uint8_t, kHeaderSize> b{};
    std::memcpy(b.data(), "ENC1", 4);
    // Bytes 0 to 4 are the magic and version, and the salt fills bytes 5 to 20 with the distinct
    // values A0 to AF, so a test can see which byte lands in which field.
    b[4] = 1;
    for (int i = 0; i < 16; ++i) {
        b[5 + i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    // Key derivation fields: memory cost at 21..24, time cost at 25..28, parallelism at byte 29.
    // The base nonce then fills 30..41.
    put_be(&b[21], 65536, 4);
    put_be(&b[25], 3, 4);
    b[29] = 4;
    for (int i = 0; i < 12; ++i) {
        b[30 + i] = static_cast<std::uint8_t>(0x10 + i);
    }
    // The three size fields end at byte 62: chunk size (4 bytes), chunk count (8 bytes), plaintext
    // size (8 bytes).
    put_be(&b[42], chunk_size, 4);
    put_be(&b[46], chunk_count, 8);
    put_be(&b[54], plaintext_size, 8);
    return b;
}

// Values distinct per field check that each field is read from its own offset and in big-endian
// order.
TEST(HeaderFromBytes, ReadsEveryField) {
    auto header = Header::from_bytes(header_bytes(4096, 3, 9000));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->salt[0], 0xA0);
    EXPECT_EQ(header->salt[15], 0xAF);
    EXPECT_EQ(header->kdf_params(), (KdfParams{65536, 3, 4}));
    EXPECT_EQ(header->base_nonce[0], 0x10);
    EXPECT_EQ(header->base_nonce[11], 0x1B);
    EXPECT_EQ(header->chunk_size, 4096u);
    EXPECT_EQ(header->chunk_count, 3u);
    EXPECT_EQ(header->plaintext_size, 9000u);
}

// The checks expect every refusal to come back as InvalidHeader, whatever the field at fault.
TEST(HeaderFromBytes, AcceptsOnlyConsistentHeaders) {
    constexpr std::uint64_t kMax = UINT64_MAX;
    struct Case {
        const char* name;
        std::array<std::uint8_t, kHeaderSize> bytes;
        bool accepted;
    };
    // Starts from a valid one-chunk header (1 MiB chunks, 10 bytes of plaintext) and changes a
    // single byte.
    auto with_byte = [](std::size_t at, std::uint8_t value) {
        auto b = header_bytes(kChunk, 1, 10);
        b[at] = value;
        return b;
    };
    // Same valid base, with only the key derivation fields replaced.
    auto with_kdf = [](std::uint32_t m, std::uint32_t t, std::uint8_t p) {
        auto b = header_bytes(kChunk, 1, 10);
        put_be(&b[21], m, 4);
        put_be(&b[25], t, 4);
        b[29] = p;
        return b;
    };
    // Rules the cases pin down. The chunk size must lie in 1024..64 MiB inclusive. Empty plaintext
    // needs exactly one chunk. Otherwise the count must equal the rounded-up size divided by the
    // chunk size, e.g. kChunk+1 bytes need 2. In "largest size overflows" the count 2^54 is the
    // exact ceiling of (2^64−1)/1024, yet 2^54·1024 does not fit in 64 bits, and the case expects
    // refusal.
    const Case cases[] = {
        {"magic byte 0", with_byte(0, 'e'), false},
        {"magic byte 1", with_byte(1, 'M'), false},
        {"magic byte 2", with_byte(2, 'c'), false},
        {"magic byte 3", with_byte(3, '2'), false},
        {"version 0", with_byte(4, 0), false},
        {"version 2", with_byte(4, 2), false},
        {"chunk size 1023", header_bytes(1023, 1, 10), false},
        {"chunk size 1024", header_bytes(1024, 1, 10), true},
        {"chunk size 64 MiB", header_bytes(67108864, 1, 10), true},
        {"chunk size 64 MiB + 1", header_bytes(67108865, 1, 10), false},
        {"chunk size 0", header_bytes(0, 1, 10), false},
        {"empty, one chunk", header_bytes(kChunk, 1, 0), true},
        {"empty, no chunk", header_bytes(kChunk, 0, 0), false},
        {"empty, two chunks", header_bytes(kChunk, 2, 0), false},
        {"exactly one chunk", header_bytes(kChunk, 1, kChunk), true},
        {"one byte more", header_bytes(kChunk, 2, kChunk + 1), true},
        {"count below ceiling", header_bytes(kChunk, 1, kChunk + 1), false},
        {"count above ceiling", header_bytes(kChunk, 2, kChunk), false},
        {"count far above", header_bytes(1024, kMax, 10), false},
        {"largest size", header_bytes(1024, (kMax - 1024) / 1024 + 1, kMax - 1024), true},
        {"size + chunk overflows", header_bytes(1024, kMax / 1024 + 1, kMax - 1023), false},
        {"largest size overflows", header_bytes(1024, kMax / 1024 + 1, kMax), false},
        // Out-of-policy key derivation fields are refused later, by key derivation.
        {"kdf fields unchecked", with_kdf(0, 0, 0), true},
        {"kdf fields at maximum", with_kdf(0xFFFFFFFF, 0xFFFFFFFF, 0xFF), true},
    };
    // SCOPED_TRACE puts the case name on any failure, because the header arrays give no readable
    // hint of which case failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = Header::from_bytes(c.bytes);
        EXPECT_EQ(header.has_value(), c.accepted);
        // Only the refused headers have an error to inspect.
        if (!header) {
            EXPECT_EQ(header.error().kind, Kind::InvalidHeader);
        }
    }
}

// Covers a middle value, an empty plaintext and the largest accepted size, so writing a parsed
// header must give back the exact input bytes.
TEST(HeaderToBytes, WritesTheBytesItWasReadFrom) {
    const std::array<std::uint8_t, kHeaderSize> cases[] = {
        header_bytes(4096, 3, 9000),
        header_bytes(kChunk, 1, 0),
        header_bytes(1024, (UINT64_MAX - 1024) / 1024 + 1, UINT64_MAX - 1024),
    };
    for (const auto& bytes : cases) {
        auto header = Header::from_bytes(bytes);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(to_bytes(*header), bytes);
    }
}

// A hash of 1, 2, …, 32 makes any byte out of place in the 32-byte prefix detectable.
TEST(ChunkAad, IsHashIndexAndFinalFlag) {
    HeaderHash hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        hash[i] = static_cast<std::uint8_t>(i + 1);
    }
    // The single chunk of a short plaintext.
    const ChunkAad only = chunk_aad(hash, 0, ChunkPosition::Last);
    // The associated data starts with the full header hash.
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), only.begin()));
    // After the hash come eight big-endian index bytes (zero here) and a final-chunk flag of 1 for
    // ChunkPosition::Last.
    const std::uint8_t tail[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(only.data() + 32, tail, 9), 0);

    // An index with eight distinct bytes shows the byte order. NotLast gives a flag byte of 0.
    const ChunkAad middle = chunk_aad(hash, 0x0102030405060708ull, ChunkPosition::NotLast);
    const std::uint8_t middle_tail[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
    EXPECT_EQ(std::memcmp(middle.data() + 32, middle_tail, 9), 0);
}

// The expected texts are the French user-facing messages. An IO error shows the system text
// followed by "(os error N)", and custom or crypto errors show their own wording.
TEST(FormatError, DisplaysItsTexts) {
    const std::pair<FormatError, std::string> cases[] = {
        {FormatError::of(Kind::WrongPassword), "mot de passe incorrect"},
        {FormatError::of(Kind::Corrupted), "fichier corrompu ou altéré"},
        {FormatError::of(Kind::Truncated), "fichier tronqué (données manquantes)"},
        {FormatError::of(Kind::InvalidHeader), "en-tête invalide (magic ou version incompatible)"},
        {FormatError::of(Kind::Cancelled), "opération annulée"},
        {FormatError::from_io(IoError::from_errno(ENOENT)),
         "erreur système : No such file or directory (os error 2)"},
        {FormatError::from_io(
             IoError::custom(IoErrorKind::Other, std::string(kEntropyUnavailable))),
         "erreur système : source d'entropie du système indisponible"},
        {FormatError::from_crypto(CryptoError{CryptoErrorKind::ParamsOutOfPolicy}),
         "erreur cryptographique interne : paramètres Argon2id hors politique de sécurité "
         "(min/max)"},
    };
    // display() is compared whole, prefix included.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
    }
}

// An independent reading of a container, straight from the byte layout, with the primitives.
std::vector<std::uint8_t> reference_open(const std::vector<std::uint8_t>& file,
                                         std::string_view password) {
    // Failures are reported through ADD_FAILURE and an early return of what was opened so far, so
    // the calling comparison also fails.
    std::vector<std::uint8_t> plaintext;
    // 78 bytes is the least a container can hold: 62 header bytes plus a 16-byte header tag.
    if (file.size() < 78 || std::memcmp(file.data(), "ENC1", 4) != 0 || file[4] != 1) {
        ADD_FAILURE() << "bad header";
        return plaintext;
    }
    Salt salt{};
    std::memcpy(salt.data(), &file[5], 16);
    // The parallelism is a single byte at offset 29, where the other two costs take four bytes
    // each.
    const KdfParams params{static_cast<std::uint32_t>(get_be(&file[21], 4)),
                           static_cast<std::uint32_t>(get_be(&file[25], 4)), file[29]};
    Nonce base{};
    std::memcpy(base.data(), &file[30], 12);
    const std::uint64_t chunk_size = get_be(&file[42], 4);
    const std::uint64_t chunk_count = get_be(&file[46], 8);
    const std::uint64_t plaintext_size = get_be(&file[54], 8);
    EXPECT_EQ(chunk_size, kChunk);
    // Each chunk's ciphertext is its plaintext plus a 16-byte tag; e.g. an empty file has one
    // chunk, so 78 + 0 + 16 = 94 bytes, as the empty-file test checks.
    EXPECT_EQ(file.size(), 78 + plaintext_size + 16 * chunk_count);

    // Derives the key from the header's own salt and parameters, the same inputs the engine is
    // given.
    auto key = derive_key(SecretString(password), salt, params);
    if (!key) {
        ADD_FAILURE() << "key derivation";
        return plaintext;
    }
    // The header tag's nonce is the base nonce with its last eight bytes inverted. That equals the
    // chunk nonce scheme below applied to an index of all ones.
    Nonce tag_nonce = base;
    for (int i = 4; i < 12; ++i) {
        tag_nonce[i] ^= 0xFF;
    }
    const std::span<const std::uint8_t> bytes(file);
    // The header is authenticated as the associated data of an empty message: the ciphertext
    // passed in is only the 16-byte tag at 62..77.
    EXPECT_TRUE(decrypt_buffer(*key, tag_nonce, bytes.subspan(62, 16), bytes.first(62)));
    HeaderHash hash{};
    unsigned int hash_length = 0;
    // SHA-256 of the header and its tag (78 bytes) is the 32-byte hash that every chunk's
    // associated data begins with.
    EVP_Digest(file.data(), 78, hash.data(), &hash_length, EVP_sha256(), nullptr);

    // Chunks follow directly after the header tag.
    std::size_t offset = 78;
    for (std::uint64_t i = 0; i < chunk_count; ++i) {
        // Every chunk but the last is full. The last holds the remainder; e.g. 4·kChunk + 100
        // bytes end with a chunk of 100 + 16 = 116 bytes. An empty file's single chunk is 16 bytes
        // of tag alone.
        const std::uint64_t length = std::min(chunk_size, plaintext_size - i * chunk_size) + 16;
        // A chunk's nonce is the base nonce with its last eight bytes XORed by the big-endian
        // chunk index.
        Nonce nonce = base;
        std::uint8_t index[8];
        put_be(index, i, 8);
        for (int b = 0; b < 8; ++b) {
            nonce[4 + b] ^= index[b];
        }
        // The layout is the one ChunkAadIsHashIndexAndFinalFlag checks: hash, index, then the
        // flag.
        std::array<std::uint8_t, 41> aad{};
        std::memcpy(aad.data(), hash.data(), 32);
        std::memcpy(aad.data() + 32, index, 8);
        // Only the chunk at index count − 1 is marked final. This is why a cut at a chunk boundary
        // still fails to open.
        aad[40] = i + 1 == chunk_count ? 1 : 0;
        auto chunk = decrypt_buffer(*key, nonce, bytes.subspan(offset, length), aad);
        if (!chunk) {
            ADD_FAILURE() << "chunk " << i;
            return plaintext;
        }
        plaintext.insert(plaintext.end(), chunk->begin(), chunk->end());
        offset += length;
    }
    return plaintext;
}

// The progress calls an operation on `size` bytes must make: one per chunk, each with index,
// count, bytes done so far and total size.
std::vector<ProgressUpdate> expected_calls(std::uint64_t size) {
    // Empty input still has one chunk and so one call, {0, 1, 0, 0}.
    const std::uint64_t count = size == 0 ? 1 : (size + kChunk - 1) / kChunk;
    std::vector<ProgressUpdate> calls;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Bytes done is capped at the size; e.g. 3·kChunk + 5 gives 1048576, 2097152, 3145728 and
        // finally 3145733.
        calls.push_back({i, count, std::min<std::uint64_t>((i + 1) * kChunk, size), size});
    }
    return calls;
}

// Whether the bytes whose complement is `inverted` lie anywhere in this process's writable
// memory. The pattern itself is never held by the test, so only a copy made by the engine
// can match.
bool in_process_memory(const std::vector<std::uint8_t>& inverted) {
    // The maps file lists each mapping's address range and permissions. Reading /proc/self/mem at
    // an address returns the memory itself.
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    // Memory is read in 4 MiB blocks, so one pread never has to cover a whole mapping.
    std::vector<std::uint8_t> block(4 << 20);
    // Matches a memory byte against the complement of a pattern byte, so memory is searched for
    // the plaintext while the test holds only its inverse.
    const auto matches = [](std::uint8_t a, std::uint8_t b) {
        return a == static_cast<std::uint8_t>(~b);
    };
    bool found = false;
    // Stops at the first mapping with a match. The loop ends when the maps file is exhausted.
    for (std::string line; !found && std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const auto dash = range.find('-');
        const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Sanitizer shadow regions are huge and hold no data; chunk buffers lie in far smaller
        // mappings.
        if (!perms.starts_with("rw") || end - start > (256ull << 20)) {
            continue;
        }
        // Each step is one block less the pattern length, so consecutive reads overlap by the
        // pattern's length and a copy straddling two blocks is still seen whole in one of them.
        for (std::uint64_t at = start; !found && at < end; at += block.size() - inverted.size()) {
            // The read never runs past the mapping's end.
            const ssize_t n =
                ::pread(mem, block.data(), std::min<std::uint64_t>(block.size(), end - at),
                        static_cast<off_t>(at));
            if (n <= 0) {
                break;
            }
            // Searches only the n bytes actually read.
            found = std::search(block.begin(), block.begin() + n, inverted.begin(), inverted.end(),
                                matches) != block.begin() + n;
        }
    }
    ::close(mem);
    // What was read may hold the very bytes looked for, which a later look must not find here.
    OPENSSL_cleanse(block.data(), block.size());
    // A failed read ends the search of that mapping only. The search then moves to the next
    // mapping.
    return found;
}

// Each opened plaintext is wiped once used, not when its buffer comes round again: while the
// third chunk is used, nothing of the first is left in memory.
TEST(Container, OpenedPlaintextIsWipedAsSoonAsItIsUsed) {
    // The test relies on the engine not keeping plaintext around: each look into memory happens
    // mid-operation or after the key steps are done.
    ScratchDir dir;
    const SecretString password("pw");
    std::vector<std::uint8_t> inverted;
    {
        // The pattern is generated inside a block and wiped before the block ends, so the only
        // plaintext left in memory can be a copy the engine made. The 64 bytes at 5000..5063 lie
        // in the first chunk.
        auto plain = pattern_bytes(3 * kChunk, 77);
        for (std::size_t i = 5000; i < 5064; ++i) {
            inverted.push_back(static_cast<std::uint8_t>(~plain[i]));
        }
        const int fd = ::open((dir.path() / "plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
        ::close(fd);
        // After this, the plaintext lives only in the file on disk.
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    // Sealing must leave no copy behind either, or the later checks could find a copy left over
    // from encrypting.
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "plain", dir.path() / "c.enc", password,
                                           kFastKdf, nullptr));
    ASSERT_FALSE(in_process_memory(inverted));

    // Starts true so the check fails unless the callback actually ran at the third chunk.
    bool left_over = true;
    // Looks into memory during the progress call for chunk index 2, which is while the third chunk
    // is being used.
    auto check_at_third = [&](const ProgressUpdate& update) {
        if (update.chunk_index == 2) {
            left_over = in_process_memory(inverted);
        }
        return true;
    };
    ASSERT_TRUE(decrypt_file_with_progress(dir.path() / "c.enc", dir.path() / "back", password,
                                           check_at_third));
    EXPECT_FALSE(left_over) << "written to a file";

    left_over = true;
    // The same check for streaming, where the opened plaintext goes to a reader instead of a file.
    auto container = OpenedContainer::open(dir.path() / "c.enc", password);
    ASSERT_TRUE(container.has_value());
    // The consumer pulls three whole chunks into one reused buffer, so by the third read its own
    // copy of the first chunk has been overwritten.
    ASSERT_TRUE(container->stream_to(check_at_third, [&](ByteReader& stream) {
        SecretBytes taken(kChunk);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(stream.read(taken), taken.size());
        }
    }));
    EXPECT_FALSE(left_over) << "streamed";
}

// An encryption's archive, written into the container's own file: the chunks begun before the
// key is derived under the job's drawn key, those after it as they will be sealed, and bytes
// overwritten in both. Each kind is sealed into the same container.
TEST(Container, ChunksWrittenBeforeAndAfterTheKeyIsDerivedSealAlike) {
    // Writes an archive directly into an unnamed file. This path needs the platform to support
    // such files, which is why the test can skip.
    ScratchDir dir;
    auto file = TempFile::create_nameable_in(dir.path());
    ASSERT_TRUE(file.has_value());
    // The outer result holds the creation error. An empty inner value means this filesystem offers
    // no unnamed files.
    if (!*file) {
        GTEST_SKIP() << "no unnamed files here";
    }
    // A randomly drawn mask covers writes made before any password key exists.
    auto mask = ArchiveMask::draw();
    ASSERT_TRUE(mask.has_value());
    auto plain = pattern_bytes(3 * kChunk + 777, 21);
    FdWriter writer((*file)->fd(), kContainerLayout, &*mask);
    const std::span<const std::uint8_t> all(plain);
    // This first write covers all of chunk 0 and the first 100 bytes of chunk 1, so both chunks
    // are begun under the drawn mask.
    ASSERT_TRUE(writer.write(all.first(kChunk + 100)));

    const SecretString password("pw");
    ContainerKey key = ContainerKey::derive(password, kFastKdf);
    // Hands the derived key to the mask. Once it reports writes_as_sealed, new chunks are written
    // as they will be sealed.
    mask->follow(key);
    // The switch happens asynchronously, so the test polls until it is done. Otherwise the later
    // writes could still fall under the drawn mask.
    while (!mask->writes_as_sealed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both remaining writes start after the switch: the rest of chunk 2, chunk 3, and the 777-byte
    // tail.
    ASSERT_TRUE(writer.write(all.subspan(kChunk + 100, kChunk)));
    ASSERT_TRUE(writer.write(all.subspan(2 * kChunk + 100)));
    // As an entry's length is written once known.
    const std::vector<std::uint8_t> patch{9, 8, 7, 6, 5, 4, 3, 2};
    // Patches land in chunk 0 (written before the switch), and in chunks 2 and 3 (after it). The
    // same bytes are copied into `plain`, so the expected plaintext includes them.
    for (const std::size_t at : {std::size_t{10}, 2 * kChunk + 5, 3 * kChunk + 700}) {
        ASSERT_TRUE(writer.overwrite(at, patch));
        std::ranges::copy(patch, plain.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_TRUE(writer.flush());
    // Chunk 1 counts as begun under the drawn key even though most of it was written later,
    // because its first 100 bytes came before the switch.
    for (const auto& [index, as_sealed] : {std::pair{0, false}, {1, false}, {2, true}, {3, true}}) {
        EXPECT_EQ(mask->as_sealed(index), as_sealed) << index;
    }

    // The archive's length is the writer's position. Key and file are moved in because sealing
    // takes ownership of them.
    ASSERT_TRUE(seal_archive_with_progress(std::move(**file), ArchivePlacement::InContainer,
                                           writer.position(), std::move(key), *mask,
                                           dir.path() / "c.enc", nullptr));
    // Whichever way each chunk was written, the sealed container must open to the patched
    // plaintext under the independent reading.
    EXPECT_EQ(reference_open(read_bytes(dir.path() / "c.enc"), password.view()), plain);
}

// Fixed sizes sit on, just under and just over one, two and three chunks. A fixed seed adds four
// more within ±16 bytes of a random boundary, so runs repeat.
TEST(Container, RoundTripsSizesAroundChunkBoundaries) {
    std::vector<std::size_t> sizes = {
        0, 1, 1023, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 2 * kChunk + 500, 3 * kChunk + 5};
    std::mt19937 rng(20240611);
    for (int i = 0; i < 4; ++i) {
        // The boundary is 1, 2 or 3 chunks.
        const std::size_t boundary = kChunk * (1 + rng() % 3);
        sizes.push_back(boundary + (rng() % 33) - 16);
    }
    ScratchDir dir;
    const SecretString password("correct horse battery staple");
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const auto plain = pattern_bytes(size, static_cast<std::uint32_t>(size));
        write_bytes(dir.path() / "plain", plain);

        ProgressLog sealing;
        ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "plain", dir.path() / "c.enc", password,
                                               kFastKdf, sealing.fn()));
        EXPECT_EQ(sealing.calls, expected_calls(size));
        const auto container = read_bytes(dir.path() / "c.enc");
        EXPECT_EQ(reference_open(container, password.view()), plain);
        // The container must be created readable and writable by its owner only.
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "c.enc").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        ProgressLog opening;
        ASSERT_TRUE(decrypt_file_with_progress(dir.path() / "c.enc", dir.path() / "back", password,
                                               opening.fn()));
        EXPECT_EQ(opening.calls, expected_calls(size));
        EXPECT_EQ(read_bytes(dir.path() / "back"), plain);
        EXPECT_EQ(dir.entry_count(), 3u);  // plain, c.enc, back: no temporary left
    }
}

// An empty file seals to 94 bytes: 78 header bytes plus one chunk that is only its 16-byte tag.
TEST(Container, EmptyAndThreeMebibytesPlusFiveCallProgressAsListed) {
    ScratchDir dir;
    const SecretString password("pw");
    write_file(dir.path() / "empty", "");
    ProgressLog empty;
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "empty", dir.path() / "e.enc", password,
                                           kFastKdf, empty.fn()));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "e.enc"), 94u);
    EXPECT_EQ(empty.calls, (std::vector<ProgressUpdate>{{0, 1, 0, 0}}));

    write_bytes(dir.path() / "big", pattern_bytes(3 * kChunk + 5, 3));
    ProgressLog big;
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "big", dir.path() / "b.enc", password,
                                           kFastKdf, big.fn()));
    std::vector<std::uint64_t> done;
    for (const auto& call : big.calls) {
        done.push_back(call.bytes_done);
    }
    // Three full chunks and a 5-byte last one, each call reporting the running total.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1048576, 2097152, 3145728, 3145733}));
}

// Uses the application's real defaults instead of kFastKdf, so this is the slow test. The header
// must carry 65536, 3 and 4 in their fields.
TEST(Container, ApplicationParametersRoundTrip) {
    ScratchDir dir;
    const SecretString password("mot de passe de l'application");
    const auto plain = pattern_bytes(5000, 9);
    write_bytes(dir.path() / "plain", plain);
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "plain", dir.path() / "c.enc", password,
                                           DEFAULT_KDF_PARAMS, {}));
    const auto container = read_bytes(dir.path() / "c.enc");
    EXPECT_EQ(get_be(&container[21], 4), 65536u);
    EXPECT_EQ(get_be(&container[25], 4), 3u);
    EXPECT_EQ(container[29], 4);
    ASSERT_TRUE(
        decrypt_file_with_progress(dir.path() / "c.enc", dir.path() / "back", password, {}));
    EXPECT_EQ(read_bytes(dir.path() / "back"), plain);
}

// Cancelling or failing leaves an existing output as it was and no temporary behind; success
// then replaces it.
TEST(Container, CancellationLeavesNothingAndKeepsExistingOutput) {
    // Each case begins with an "out" file holding old content, which a cancelled run must leave
    // untouched.
    ScratchDir dir;
    const SecretString password("pw");
    // Four chunks give four progress calls. Stopping at call 0 or call 3 covers both the first and
    // the last.
    const auto plain = pattern_bytes(3 * kChunk + 5, 4);  // four chunks
    write_bytes(dir.path() / "plain", plain);
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "plain", dir.path() / "c.enc", password,
                                           kFastKdf, {}));
    const std::string old_content = "ancien contenu";
    enum class Op { Encrypt, Decrypt };
    struct Case {
        Op op;
        std::size_t stop_at;
    };
    // Entry count 3 after each case means plain, c.enc and out only, with no temporary left.
    for (const Case c :
         {Case{Op::Encrypt, 0}, Case{Op::Encrypt, 3}, Case{Op::Decrypt, 0}, Case{Op::Decrypt, 3}}) {
        SCOPED_TRACE(testing::Message() << (c.op == Op::Encrypt ? "encrypt" : "decrypt")
                                        << " stopping at call " << c.stop_at);
        write_file(dir.path() / "out", old_content);
        ProgressLog log;
        log.stop_at = c.stop_at;
        auto result = c.op == Op::Encrypt
                          ? encrypt_file_with_progress(dir.path() / "plain", dir.path() / "out",
                                                       password, kFastKdf, log.fn())
                          : decrypt_file_with_progress(dir.path() / "c.enc", dir.path() / "out",
                                                       password, log.fn());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::Cancelled);
        // The call that cancels is the last one made, so exactly stop_at + 1 calls are recorded.
        EXPECT_EQ(log.calls.size(), c.stop_at + 1);
        EXPECT_EQ(read_bytes(dir.path() / "out"),
                  std::vector<std::uint8_t>(old_content.begin(), old_content.end()));
        EXPECT_EQ(dir.entry_count(), 3u);
    }
    ASSERT_TRUE(decrypt_file_with_progress(dir.path() / "c.enc", dir.path() / "out", password, {}));
    EXPECT_EQ(read_bytes(dir.path() / "out"), plain);
}

// Truncating the source during the first progress call makes a later read come up short. The file
// was large enough that reads were still pending.
TEST(Container, SourceThatShrinksWhileReadIsAnIoError) {
    ScratchDir dir;
    // Longer than the chunks read ahead of the first progress call.
    write_bytes(dir.path() / "plain", pattern_bytes(40 * kChunk, 5));
    bool truncated = false;
    auto result = encrypt_file_with_progress(
        dir.path() / "plain", dir.path() / "c.enc", SecretString("pw"), kFastKdf,
        [&](const ProgressUpdate&) {
            if (!truncated) {
                std::filesystem::resize_file(dir.path() / "plain", kChunk / 2);
                truncated = true;
            }
            return true;
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Io);
    EXPECT_EQ(result.error().io.kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(result.error().display(),
              "erreur système : le fichier source est plus court que sa taille initiale");
    // Only the source is left: no container, complete or partial, was kept.
    EXPECT_EQ(dir.entry_count(), 1u);
}

// The size read at the start fixes the container's length, so bytes added later are not sealed and
// the container opens to the original 2·kChunk + 7 bytes.
TEST(Container, FileThatGrowsIsEncryptedUpToItsFirstLength) {
    ScratchDir dir;
    const auto plain = pattern_bytes(2 * kChunk + 7, 6);
    write_bytes(dir.path() / "plain", plain);
    bool grown = false;
    ASSERT_TRUE(encrypt_file_with_progress(
        dir.path() / "plain", dir.path() / "c.enc", SecretString("pw"), kFastKdf,
        [&](const ProgressUpdate&) {
            if (!grown) {
                // The file is grown once, during the first progress call.
                std::filesystem::resize_file(dir.path() / "plain", 5 * kChunk);
                grown = true;
            }
            return true;
        }));
    EXPECT_EQ(reference_open(read_bytes(dir.path() / "c.enc"), "pw"), plain);
}

// Both outputs are plain file names with no folder part, so their temporaries must be made in the
// current folder.
TEST(Container, OutputWithoutFolderPartUsesCurrentFolder) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.path() / "src");
    write_file(dir.path() / "src" / "plain", "quelques octets");
    const auto previous = std::filesystem::current_path();
    // The working folder is switched for the test and restored before any assertion, so a failing
    // ASSERT cannot return early with the process left in the scratch folder.
    std::filesystem::current_path(dir.path());
    std::vector<std::string> temporaries;
    auto look = [&](const ProgressUpdate&) {
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            const std::string name = entry.path().filename();
            // rfind with position 0 tests whether the name starts with the temporary prefix.
            if (name.rfind(".kestrune-tmp-", 0) == 0) {
                temporaries.push_back(name);
            }
        }
        return true;
    };
    auto encrypted =
        encrypt_file_with_progress("src/plain", "c.enc", SecretString("pw"), kFastKdf, look);
    auto decrypted = decrypt_file_with_progress("c.enc", "back", SecretString("pw"), look);
    std::filesystem::current_path(previous);
    ASSERT_TRUE(encrypted.has_value());
    ASSERT_TRUE(decrypted.has_value());
    // Each operation makes one progress call on these few bytes and sees its own temporary then,
    // giving two names.
    EXPECT_EQ(temporaries.size(), 2u);
    EXPECT_EQ(read_bytes(dir.path() / "back"), read_bytes(dir.path() / "src" / "plain"));
    EXPECT_EQ(dir.entry_count(), 3u);
}

// Damage done to one of our own files (five 1 MiB chunks, the last one short).
TEST(Container, DamagedFilesFailAsListed) {
    // 4·kChunk + 100 bytes make four full chunks and a 100-byte fifth.
    ScratchDir dir;
    const SecretString password("pw");
    write_bytes(dir.path() / "plain", pattern_bytes(4 * kChunk + 100, 7));
    ASSERT_TRUE(encrypt_file_with_progress(dir.path() / "plain", dir.path() / "c.enc", password,
                                           kFastKdf, {}));
    const auto good = read_bytes(dir.path() / "c.enc");
    // One full chunk sealed: its plaintext plus the 16-byte tag.
    constexpr std::size_t kSealed = kChunk + 16;
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::string password;
        Kind kind;
        std::size_t calls;
        std::optional<CryptoErrorKind> crypto = std::nullopt;
    };
    // Offsets by field: 5 is in the salt, 41 is the last base nonce byte, 28 the last time cost
    // byte, 70 the header tag (62..77). The call counts say how many chunks opened before the
    // failure; e.g. a flipped bit in chunk 3 comes after calls for chunks 0 to 2.
    const Case cases[] = {
        {"wrong password", [](Bytes&) {}, "pW", Kind::WrongPassword, 0},
        {"salt", [](Bytes& b) { b[5] ^= 1; }, "pw", Kind::WrongPassword, 0},
        {"base nonce", [](Bytes& b) { b[41] ^= 0x80; }, "pw", Kind::WrongPassword, 0},
        {"t_cost within policy", [](Bytes& b) { b[28] = 2; }, "pw", Kind::WrongPassword, 0},
        {"header tag", [](Bytes& b) { b[70] ^= 4; }, "pw", Kind::WrongPassword, 0},
        {"m_cost below policy", [](Bytes& b) { put_be(&b[21], 8191, 4); }, "pw", Kind::Crypto, 0,
         CryptoErrorKind::ParamsOutOfPolicy},
        {"lanes above policy", [](Bytes& b) { b[29] = 17; }, "pw", Kind::Crypto, 0,
         CryptoErrorKind::ParamsOutOfPolicy},
        {"bad version", [](Bytes& b) { b[4] = 2; }, "pw", Kind::InvalidHeader, 0},
        {"cut in the header", [](Bytes& b) { b.resize(61); }, "pw", Kind::Truncated, 0},
        {"cut in the tag", [](Bytes& b) { b.resize(77); }, "pw", Kind::Truncated, 0},
        {"header alone", [](Bytes& b) { b.resize(78); }, "pw", Kind::Truncated, 0},
        {"bit in fourth chunk", [&](Bytes& b) { b[78 + 3 * kSealed + 1000] ^= 0x10; }, "pw",
         Kind::Corrupted, 3},
        {"cut after third chunk", [&](Bytes& b) { b.resize(78 + 3 * kSealed); }, "pw",
         Kind::Truncated, 3},
        {"last chunk dropped", [&](Bytes& b) { b.resize(78 + 4 * kSealed); }, "pw", Kind::Truncated,
         4},
        {"last byte removed", [](Bytes& b) { b.pop_back(); }, "pw", Kind::Truncated, 4},
        {"one byte appended", [](Bytes& b) { b.push_back(0); }, "pw", Kind::Corrupted, 5},
        {"second and third chunks swapped",
         [&](Bytes& b) {
             std::swap_ranges(b.begin() + 78 + kSealed, b.begin() + 78 + 2 * kSealed,
                              b.begin() + 78 + 2 * kSealed);
         },
         "pw", Kind::Corrupted, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy of the good container.
        Bytes damaged = good;
        c.damage(damaged);
        write_bytes(dir.path() / "d.enc", damaged);
        write_file(dir.path() / "out", "existant");
        ProgressLog log;
        auto result = decrypt_file_with_progress(dir.path() / "d.enc", dir.path() / "out",
                                                 SecretString(c.password), log.fn());
        ASSERT_FALSE(result.has_value());
        // Kinds are compared by name, so a mismatch prints readable names.
        EXPECT_STREQ(kind_name(result.error().kind), kind_name(c.kind));
        if (c.crypto) {
            EXPECT_EQ(result.error().crypto.kind, *c.crypto);
        }
        // Damage in the header, including a wrong password or a cut header, is found before any
        // chunk, so no progress call is made.
        EXPECT_EQ(log.calls.size(), c.calls);
        EXPECT_EQ(read_bytes(dir.path() / "out"), (Bytes{'e', 'x', 'i', 's', 't', 'a', 'n', 't'}));
        EXPECT_EQ(dir.entry_count(), 4u);  // plain, c.enc, d.enc, out
    }
}

// Each failure must come before any output file is created. The only entry in the folder stays the
// plain file.
TEST(Container, FailuresBeforeAnyChunkLeaveNoFile) {
    ScratchDir dir;
    write_file(dir.path() / "plain", "x");
    // The empty container is kept in another folder so that it does not change the entry count of
    // the folder under test.
    ScratchDir elsewhere;
    write_file(elsewhere.path() / "empty.enc", "");
    const SecretString password("pw");
    struct Case {
        const char* name;
        std::function<std::expected<void, FormatError>()> run;
        Kind kind;
    };
    const Case cases[] = {
        {"missing input",
         [&] {
             return encrypt_file_with_progress(dir.path() / "absent", dir.path() / "c.enc",
                                               password, kFastKdf, {});
         },
         Kind::Io},
        {"parameters out of policy",
         [&] {
             return encrypt_file_with_progress(dir.path() / "plain", dir.path() / "c.enc", password,
                                               {8192, 0, 1}, {});
         },
         Kind::Crypto},
        {"missing output folder",
         [&] {
             return encrypt_file_with_progress(dir.path() / "plain", dir.path() / "no" / "c.enc",
                                               password, kFastKdf, {});
         },
         Kind::Io},
        {"input is a folder",
         [&] {
             return encrypt_file_with_progress(dir.path(), dir.path() / "c.enc", password, kFastKdf,
                                               {});
         },
         Kind::Io},
        {"missing container",
         [&] {
             return decrypt_file_with_progress(dir.path() / "absent.enc", dir.path() / "out",
                                               password, {});
         },
         Kind::Io},
        {"empty container",
         [&] {
             return decrypt_file_with_progress(elsewhere.path() / "empty.enc", dir.path() / "out",
                                               password, {});
         },
         Kind::Truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_STREQ(kind_name(result.error().kind), kind_name(c.kind));
        // One entry means only "plain": no output and no temporary was created.
        EXPECT_EQ(dir.entry_count(), 1u);
    }
}

// getrandom(2) fails with ENOSYS from here on, in this process only.
bool break_random_source() {
    // Loads the syscall number. For getrandom, execution falls through to the ENOSYS return; for
    // anything else it skips one instruction and reaches ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The program length is the number of filter instructions, four.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Setting no_new_privs first allows a process without privilege to install a seccomp filter.
    // The filter then stays for the rest of the process's life, which is why only a death test's
    // child runs it.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The child must fail with the entropy message and create no file, reported through its exit code:
// 0 when all holds, 1 when not, 2 if the filter could not be installed.
TEST(ContainerDeathTest, MissingRandomSourceEndsEncryptionBeforeAnyFile) {
    // Threadsafe style re-executes the test binary for the child, so the filter is installed in a
    // fresh process and not in a forked copy of a threaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir;
    write_file(dir.path() / "plain", "x");
    // In a child process, whose exit status carries the outcome.
    EXPECT_EXIT(
        {
            if (!break_random_source()) {
                std::_Exit(2);
            }
            auto result = encrypt_file_with_progress(dir.path() / "plain", dir.path() / "c.enc",
                                                     SecretString("pw"), kFastKdf, {});
            const bool as_expected =
                !result && result.error().kind == Kind::Io &&
                result.error().display() ==
                    "erreur système : source d'entropie du système indisponible" &&
                dir.entry_count() == 1;
            // _Exit skips destructors; the re-executed child made a folder of its own.
            std::error_code ec;
            std::filesystem::remove_all(dir.path(), ec);
            std::_Exit(as_expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune
