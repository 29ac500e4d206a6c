/*
 * Tests password key derivation, buffer sealing and opening, and the two keystream helpers
 * declared in crypto.h. Keys come from derive_key with kFastKdf, so each derivation is quick. A
 * parameterised suite pins the exact inclusive limits that key derivation accepts. Sealed output
 * must be the ciphertext followed by a kTagSize tag, and the in-place forms must produce the same
 * bytes. Any one-bit change to ciphertext, tag, nonce or associated data, or a different key, must
 * fail authentication and leave zeros in the in-place buffer. ScratchKey::apply and
 * apply_gcm_keystream must give, for any piece at any offset, the bytes that processing the whole
 * stream gives there.
 */
#include "crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fast_kdf.h"

namespace kestrune {
namespace {

// Every byte of the salt is set to `fill`, so equal fills give equal salts and different fills
// give different ones.
Salt salt_of(std::uint8_t fill) {
    Salt salt{};
    salt.fill(fill);
    return salt;
}

// Uses a fixed salt and kFastKdf, so two calls with the same password give the same key and a
// different password gives another.
DerivedKey fast_key(std::string_view password = "clé de test") {
    auto key = derive_key(SecretString(password), salt_of(7), kFastKdf);
    EXPECT_TRUE(key.has_value());
    return std::move(*key);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

struct PolicyCase {
    KdfParams params;
    bool accepted;
};

// Prints a case as m/t/p. Brace-initialising an int prints parallelism as a number even if its
// field is a character type.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.params.m_cost_kib << "/" << c.params.t_cost << "/" << int{c.params.parallelism};
}

class DeriveKeyPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(DeriveKeyPolicy, AcceptsExactlyTheInclusiveBounds) {
    const PolicyCase& c = GetParam();
    auto key = derive_key(SecretString("mot de passe"), salt_of(1), c.params);
    if (c.accepted) {
        EXPECT_TRUE(key.has_value());
        return;
    }
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, CryptoErrorKind::ParamsOutOfPolicy);
}

// Each limit is tried at its edge and one step past it: memory 8192 to 1048576 KiB, time cost 1 to
// 50, and parallelism 1 to 16.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DeriveKeyPolicy,
    testing::Values(PolicyCase{{8191, 1, 1}, false}, PolicyCase{{8192, 1, 1}, true},
                    PolicyCase{{1048576, 1, 1}, true}, PolicyCase{{1048577, 1, 1}, false},
                    PolicyCase{{8192, 0, 1}, false}, PolicyCase{{8192, 50, 1}, true},
                    PolicyCase{{8192, 51, 1}, false}, PolicyCase{{8192, 1, 0}, false},
                    PolicyCase{{8192, 1, 16}, true}, PolicyCase{{8192, 1, 17}, false},
                    // Refused before any work, whatever the other fields ask for.
                    PolicyCase{{0xFFFFFFFF, 0xFFFFFFFF, 0xFF}, false}),
    [](const testing::TestParamInfo<PolicyCase>& info) {
        // Builds names such as "m8192_t1_p16". The values in a suite are unique, so the names are
        // too.
        const KdfParams& p = info.param.params;
        return "m" + std::to_string(p.m_cost_kib) + "_t" + std::to_string(p.t_cost) + "_p" +
               std::to_string(p.parallelism);
    });

TEST(DeriveKey, IsDeterministicAndDependsOnPasswordSaltAndParams) {
    // Copies the key bytes out so that results can be compared after the DerivedKey is gone.
    const auto key = [](std::string_view password, const Salt& salt, const KdfParams& params) {
        auto derived = derive_key(SecretString(password), salt, params);
        EXPECT_TRUE(derived.has_value());
        const auto bytes = derived->bytes();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    const auto reference = key("pw", salt_of(1), kFastKdf);
    EXPECT_EQ(reference, key("pw", salt_of(1), kFastKdf));
    // Each of the following calls changes one input (salt, case of a letter in the password, time
    // cost, parallelism), and each must change the key.
    EXPECT_NE(reference, key("pw", salt_of(2), kFastKdf));
    EXPECT_NE(reference, key("pW", salt_of(1), kFastKdf));
    EXPECT_NE(reference, key("pw", salt_of(1), {8192, 2, 1}));
    EXPECT_NE(reference, key("pw", salt_of(1), {8192, 1, 2}));
    // An empty password is a password like any other.
    EXPECT_NE(reference, key("", salt_of(1), kFastKdf));
}

// Two fresh draws must differ. An equal pair from a working random source is vanishingly unlikely.
TEST(RandomSource, DrawsFreshSaltsAndNonces) {
    auto a = generate_salt();
    auto b = generate_salt();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    auto n = generate_base_nonce();
    auto m = generate_base_nonce();
    ASSERT_TRUE(n && m);
    EXPECT_NE(*n, *m);
}

TEST(Sealing, RoundTripsAndPlacesTagAfterCiphertext) {
    const DerivedKey key = fast_key();
    const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto aad = bytes_of("données associées");
    // Sizes around 16 cover a partial block, exactly one block and one block plus a byte. Size 0
    // seals to the tag alone.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> plaintext(size);
        for (std::size_t i = 0; i < size; ++i) {
            plaintext[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        auto sealed = encrypt_buffer(key, nonce, plaintext, aad);
        ASSERT_TRUE(sealed.has_value());
        // The ciphertext keeps the plaintext's length and the tag follows it, so a sealed buffer
        // is always kTagSize bytes longer.
        ASSERT_EQ(sealed->size(), size + kTagSize);
        auto opened = decrypt_buffer(key, nonce, *sealed, aad);
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()));

        // The in-place forms produce the same bytes.
        std::vector<std::uint8_t> buffer = plaintext;
        // encrypt_into reads the first `size` bytes and writes ciphertext and tag over the whole
        // buffer, so the buffer needs the tag's room after the plaintext.
        buffer.resize(size + kTagSize);
        ASSERT_TRUE(encrypt_into(key, nonce, {buffer.data(), size}, aad, buffer).has_value());
        EXPECT_EQ(buffer, *sealed);
        ASSERT_TRUE(decrypt_in_place(key, nonce, buffer, aad).has_value());
        EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), buffer.begin()));
    }
}

TEST(Opening, RefusesAnyAlteration) {
    const DerivedKey key = fast_key();
    const DerivedKey other_key = fast_key("autre clé");
    const Nonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    const auto plaintext = bytes_of("texte en clair de quelques octets");
    const auto aad = bytes_of("aad");
    auto sealed = encrypt_buffer(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value());

    struct Alteration {
        const char* name;
        std::size_t sealed_bit;  // SIZE_MAX: untouched
        std::size_t nonce_bit;
        std::size_t aad_bit;
        bool other_key;
    };
    // A field set to kNone is left unchanged; the key case changes no bit at all.
    constexpr std::size_t kNone = SIZE_MAX;
    // Bits are counted from the start of the sealed buffer: the last ciphertext bit is
    // plaintext.size()*8-1 and the tag's first bit follows it. Nonce bit 95 is the top bit of the
    // 12th byte.
    const Alteration cases[] = {
        {"first ciphertext bit", 0, kNone, kNone, false},
        {"last ciphertext bit", plaintext.size() * 8 - 1, kNone, kNone, false},
        {"first tag bit", plaintext.size() * 8, kNone, kNone, false},
        {"last tag bit", (plaintext.size() + kTagSize) * 8 - 1, kNone, kNone, false},
        {"nonce", kNone, 0, kNone, false},
        {"last nonce bit", kNone, 95, kNone, false},
        {"associated data", kNone, kNone, 3, false},
        {"key", kNone, kNone, kNone, true},
    };
    for (const Alteration& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = *sealed;
        Nonce n = nonce;
        auto a = aad;
        if (c.sealed_bit != kNone) {
            // Bit k is bit k%8 of byte k/8. For example, bit 95 is byte 11 with mask 0x80.
            s[c.sealed_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.sealed_bit % 8));
        }
        if (c.nonce_bit != kNone) {
            n[c.nonce_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.nonce_bit % 8));
        }
        if (c.aad_bit != kNone) {
            a[c.aad_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.aad_bit % 8));
        }
        // Each case works on fresh copies, so only one alteration is present at a time.
        auto opened = decrypt_buffer(c.other_key ? other_key : key, n, s, a);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, CryptoErrorKind::AuthenticationFailed);

        // Opened in place, the unverified plaintext does not stay in the buffer.
        ASSERT_FALSE(decrypt_in_place(c.other_key ? other_key : key, n, s, a).has_value());
        // After a failed in-place opening, the first plaintext.size() bytes must all be zero,
        // whatever the alteration was.
        EXPECT_TRUE(std::all_of(s.begin(),
                                s.begin() + static_cast<std::ptrdiff_t>(plaintext.size()),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(Opening, RefusesBuffersShorterThanATag) {
    const DerivedKey key = fast_key();
    // Every size from 0 to kTagSize-1 must be refused as an authentication failure, not as some
    // other error kind.
    for (std::size_t size = 0; size < kTagSize; ++size) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> sealed(size);
        auto opened = decrypt_buffer(key, Nonce{}, sealed, {});
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, CryptoErrorKind::AuthenticationFailed);
    }
}

// Any piece of the stream is masked on its own as the whole stream masks it, at any offset: the
// archive's writer and the threads that seal each chunk cut the stream differently.
TEST(ScratchKey, MasksEveryPieceAsTheWholeStreamAndUnmasksIt) {
    constexpr std::size_t kMiB = 1048576;
    std::vector<std::uint8_t> plain(2 * kMiB + 100);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // The added i/251 term keeps the pattern from repeating with a short period, so a piece
        // compared at the wrong offset would not match by chance.
        plain[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    auto key = ScratchKey::generate();
    ASSERT_TRUE(key.has_value());
    std::vector<std::uint8_t> whole(plain.size());
    // The reference is the whole buffer masked from position 0. It must differ from the plain
    // bytes, or the comparisons below would prove nothing.
    ASSERT_TRUE(key->apply(0, plain, whole));
    EXPECT_NE(whole, plain);

    struct Piece {
        std::size_t position;
        std::size_t length;
    };
    // Pieces start inside a 16-byte block, cross one, fill one exactly, straddle the 1 MiB point,
    // cover a whole MiB, run long from an odd start, take the last byte alone, or are empty.
    for (const Piece piece :
         {Piece{0, 1}, Piece{5, 11}, Piece{15, 2}, Piece{16, 16}, Piece{kMiB - 3, 7},
          Piece{kMiB, kMiB}, Piece{12345, kMiB + 999}, Piece{plain.size() - 1, 1}, Piece{77, 0}}) {
        SCOPED_TRACE(testing::Message() << piece.position << "+" << piece.length);
        const std::span<const std::uint8_t> in(plain.data() + piece.position, piece.length);
        std::vector<std::uint8_t> out(piece.length);
        ASSERT_TRUE(key->apply(piece.position, in, out));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + piece.position));
        // In place, the same call takes the mask off again.
        ASSERT_TRUE(key->apply(piece.position, out, out));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    }

    auto other = ScratchKey::generate();
    ASSERT_TRUE(other.has_value());
    std::vector<std::uint8_t> masked_again(plain.size());
    ASSERT_TRUE(other->apply(0, plain, masked_again));
    // A second generated key masks the same bytes differently.
    EXPECT_NE(masked_again, whole);
}

// The keystream of any piece of a message is what sealing the whole message makes of that
// piece's bytes, with or without associated data: the container's chunks are written with it
// before their tags are computed.
TEST(GcmKeystream, GivesEveryPieceAsSealingTheWholeMessageDoes) {
    constexpr std::size_t kMiB = 1048576;
    const DerivedKey key = fast_key();
    const Nonce nonce{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
    std::vector<std::uint8_t> plain(kMiB + 100);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
    }
    const std::vector<std::uint8_t> aad{1, 2, 3};
    std::vector<std::uint8_t> sealed(plain.size() + kTagSize);
    // The reference ciphertext is sealed with associated data. The keystream does not take
    // associated data, so the pieces are compared only with the ciphertext part.
    ASSERT_TRUE(encrypt_into(key, nonce, plain, aad, sealed));

    struct Piece {
        std::size_t offset;
        std::size_t length;
    };
    for (const Piece piece :
         {Piece{0, plain.size()}, Piece{0, 1}, Piece{5, 11}, Piece{15, 2}, Piece{16, 16},
          Piece{kMiB - 3, 7}, Piece{plain.size() - 1, 1}, Piece{77, 0}}) {
        SCOPED_TRACE(testing::Message() << piece.offset << "+" << piece.length);
        const std::span<const std::uint8_t> in(plain.data() + piece.offset, piece.length);
        std::vector<std::uint8_t> out(piece.length);
        ASSERT_TRUE(apply_gcm_keystream(key, nonce, piece.offset, in, out));
        // The ciphertext opens the sealed buffer, so the piece at `offset` matches sealed bytes at
        // that same offset.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), sealed.begin() + piece.offset));
        // In place, the same call gives the plaintext back.
        ASSERT_TRUE(apply_gcm_keystream(key, nonce, piece.offset, out, out));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    }
    // Beyond what one nonce may seal, nothing is given.
    std::array<std::uint8_t, 32> past{};
    // This piece runs from 2^36-40 to 2^36-8 bytes. It must be refused, which puts the per-nonce
    // limit below 2^36-8; GCM's bound of 2^36-32 bytes lies there.
    EXPECT_FALSE(apply_gcm_keystream(key, nonce, (std::uint64_t{1} << 36) - 40, past, past));
}

TEST(CryptoError, DisplaysItsTexts) {
    // Texts are compared byte for byte, so any change to a message must change this table too.
    const std::pair<CryptoErrorKind, const char*> cases[] = {
        {CryptoErrorKind::InvalidParams, "paramètres Argon2id invalides"},
        {CryptoErrorKind::ParamsOutOfPolicy,
         "paramètres Argon2id hors politique de sécurité (min/max)"},
        {CryptoErrorKind::KeyDerivationFailed, "échec de la dérivation de clé"},
        {CryptoErrorKind::AuthenticationFailed,
         "échec d'authentification (mot de passe incorrect ou donnée altérée)"},
        {CryptoErrorKind::NonceExhausted, "séquence de nonces épuisée (compteur 64 bits atteint)"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(CryptoError{kind}.display(), text);
    }
}

}  // namespace
}  // namespace kestrune
