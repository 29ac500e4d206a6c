#include "crypto.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "work_pool.h"

namespace kestrune {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t kMaxGcmPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; longer buffers go through in pieces of this size.
constexpr std::size_t kEvpPiece = std::size_t{1} << 30;

bool within_policy(const KdfParams& params) {
    if (params.m_cost_kib < kMinMemoryKib || params.m_cost_kib > kMaxMemoryKib) {
        return false;
    }
    if (params.t_cost < kMinTimeCost || params.t_cost > kMaxTimeCost) {
        return false;
    }
    return params.parallelism >= kMinParallelism && params.parallelism <= kMaxParallelism;
}

enum class Direction { Seal, Open };

// A context keyed for one call only; it is freed (and OpenSSL clears its key schedule) on return.
CipherCtx keyed_context(Direction direction, const DerivedKey& key, const Nonce& nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return nullptr;
    }
    const int encrypting = direction == Direction::Seal ? 1 : 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypting) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data(),
                          encrypting) != 1) {
        return nullptr;
    }
    return ctx;
}

bool add_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
    for (std::size_t done = 0; done < aad.size();) {
        const std::size_t piece = std::min(kEvpPiece, aad.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(piece)) !=
            1) {
            return false;
        }
        done += piece;
    }
    return true;
}

// GCM is a stream mode: every update writes exactly as many bytes as it reads.
bool transform(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(kEvpPiece, size - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece) {
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace

std::string CryptoError::display() const {
    switch (kind) {
        case CryptoErrorKind::InvalidParams:
            return "paramètres Argon2id invalides";
        case CryptoErrorKind::ParamsOutOfPolicy:
            return "paramètres Argon2id hors politique de sécurité (min/max)";
        case CryptoErrorKind::KeyDerivationFailed:
            return "échec de la dérivation de clé";
        case CryptoErrorKind::AuthenticationFailed:
            return "échec d'authentification (mot de passe incorrect ou donnée altérée)";
        case CryptoErrorKind::NonceExhausted:
            return "séquence de nonces épuisée (compteur 64 bits atteint)";
    }
    return {};
}

namespace {

// Argon2's memory, faulted in before the hashing rather than a page at a time as the first pass
// reaches it, in huge pages where the system gives them: in a virtual machine, faulting in
// 64 MiB of small pages costs about as much as the hashing itself. It is faulted in a huge page
// at a time by a few threads: one call over the whole of it zeroes it on one core and holds the
// process's memory map meanwhile, so that every thread the build or the restore starts waits
// for it. Both calls are hints; memory they leave out is faulted in as it is used. The library
// wipes it before handing it back.
constexpr std::size_t kPopulateStep = std::size_t{2} << 20;
constexpr unsigned kPopulatingThreads = 4;

void populate(std::uint8_t* memory, std::size_t bytes) {
    std::atomic<std::size_t> next{0};
    auto fault_in = [&] {
        for (std::size_t at = next.fetch_add(kPopulateStep); at < bytes;
             at = next.fetch_add(kPopulateStep)) {
            (void)::madvise(memory + at, std::min(kPopulateStep, bytes - at), MADV_POPULATE_WRITE);
        }
    };
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(
        {kPopulatingThreads, available_cores(), (bytes + kPopulateStep - 1) / kPopulateStep}));
    std::vector<std::jthread> helpers;
    // A thread that cannot be started leaves its share to the others.
    try {
        helpers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) {
            helpers.emplace_back(fault_in);
        }
    } catch (const std::exception&) {
    }
    fault_in();
}

int allocate_populated(std::uint8_t** memory, std::size_t bytes) {
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    (void)::madvise(mapped, bytes, MADV_HUGEPAGE);
    populate(static_cast<std::uint8_t*>(mapped), bytes);
    *memory = static_cast<std::uint8_t*>(mapped);
    return ARGON2_OK;
}

void free_populated(std::uint8_t* memory, std::size_t bytes) {
    ::munmap(memory, bytes);
}

}  // namespace

std::expected<DerivedKey, CryptoError> derive_key(const SecretString& password, const Salt& salt,
                                                  const KdfParams& params) {
    if (!within_policy(params)) {
        return std::unexpected(CryptoError{CryptoErrorKind::ParamsOutOfPolicy});
    }
    std::array<std::uint8_t, kKeySize> output{};
    // Argon2 wants mutable pointers but, without the clearing flags, only reads them.
    argon2_context context{};
    context.out = output.data();
    context.outlen = static_cast<std::uint32_t>(output.size());
    context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = const_cast<std::uint8_t*>(salt.data());
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.t_cost = params.t_cost;
    context.m_cost = params.m_cost_kib;
    context.lanes = params.parallelism;
    context.threads = params.parallelism;
    context.version = ARGON2_VERSION_13;
    context.flags = ARGON2_DEFAULT_FLAGS;
    context.allocate_cbk = allocate_populated;
    context.free_cbk = free_populated;
    const int status = argon2_ctx(&context, Argon2_id);
    if (status != ARGON2_OK) {
        secure_wipe(output.data(), output.size());
        return std::unexpected(CryptoError{CryptoErrorKind::KeyDerivationFailed});
    }
    DerivedKey key;
    key.bytes_.get() = output;
    secure_wipe(output.data(), output.size());
    return key;
}

std::expected<Salt, IoError> generate_salt() {
    Salt salt{};
    if (auto filled = fill_random(salt); !filled) {
        return std::unexpected(filled.error());
    }
    return salt;
}

std::expected<Nonce, IoError> generate_base_nonce() {
    Nonce nonce{};
    if (auto filled = fill_random(nonce); !filled) {
        return std::unexpected(filled.error());
    }
    return nonce;
}

std::expected<void, CryptoError> encrypt_into(const DerivedKey& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> aad,
                                              std::span<std::uint8_t> out) {
    const auto failed = std::unexpected(CryptoError{CryptoErrorKind::AuthenticationFailed});
    if (plaintext.size() > kMaxGcmPlaintext || out.size() != plaintext.size() + kTagSize) {
        return failed;
    }
    CipherCtx ctx = keyed_context(Direction::Seal, key, nonce);
    if (!ctx || !add_aad(ctx.get(), aad) ||
        !transform(ctx.get(), plaintext.data(), out.data(), plaintext.size())) {
        return failed;
    }
    int written = 0;
    std::uint8_t* tag = out.data() + plaintext.size();
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
        return failed;
    }
    return {};
}

std::expected<void, CryptoError> decrypt_in_place(const DerivedKey& key, const Nonce& nonce,
                                                  std::span<std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad) {
    const auto failed = std::unexpected(CryptoError{CryptoErrorKind::AuthenticationFailed});
    if (sealed.size() < kTagSize) {
        return failed;
    }
    const std::size_t length = sealed.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), sealed.data() + length, kTagSize);
    CipherCtx ctx = keyed_context(Direction::Open, key, nonce);
    if (!ctx || !add_aad(ctx.get(), aad)) {
        return failed;
    }
    int written = 0;
    const bool opened = transform(ctx.get(), sealed.data(), sealed.data(), length) &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                            static_cast<int>(kTagSize), tag.data()) == 1 &&
                        EVP_DecryptFinal_ex(ctx.get(), sealed.data() + length, &written) == 1 &&
                        written == 0;
    if (!opened) {
        // The buffer now holds plaintext that did not verify.
        secure_wipe(sealed.data(), length);
        return failed;
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_buffer(
    const DerivedKey& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad) {
    if (plaintext.size() > kMaxGcmPlaintext) {
        return std::unexpected(CryptoError{CryptoErrorKind::AuthenticationFailed});
    }
    std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
    if (auto done = encrypt_into(key, nonce, plaintext, aad, sealed); !done) {
        return std::unexpected(done.error());
    }
    return sealed;
}

std::expected<SecretBytes, CryptoError> decrypt_buffer(const DerivedKey& key, const Nonce& nonce,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> aad) {
    if (sealed.size() < kTagSize) {
        return std::unexpected(CryptoError{CryptoErrorKind::AuthenticationFailed});
    }
    SecretBytes buffer(sealed.begin(), sealed.end());
    if (auto opened = decrypt_in_place(key, nonce, buffer, aad); !opened) {
        return std::unexpected(opened.error());
    }
    buffer.resize(sealed.size() - kTagSize);
    return buffer;
}

std::expected<ScratchKey, IoError> ScratchKey::generate() {
    ScratchKey key;
    if (auto filled = fill_random(key.bytes_.get()); !filled) {
        return std::unexpected(filled.error());
    }
    return key;
}

namespace {

// AES-256-CTR from the 128-bit big-endian `counter` block on, its first `skip` (< 16) keystream
// bytes used up on nothing.
bool apply_ctr(std::span<const std::uint8_t, kKeySize> key,
               const std::array<std::uint8_t, 16>& counter, std::size_t skip,
               std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(),
                                   counter.data()) != 1) {
        return false;
    }
    if (skip != 0) {
        std::array<std::uint8_t, 16> unused{};
        int written = 0;
        const bool skipped = EVP_EncryptUpdate(ctx.get(), unused.data(), &written, unused.data(),
                                               static_cast<int>(skip)) == 1;
        secure_wipe(unused.data(), unused.size());
        if (!skipped) {
            return false;
        }
    }
    return transform(ctx.get(), in.data(), out.data(), in.size());
}

}  // namespace

std::expected<void, CryptoError> apply_gcm_keystream(const DerivedKey& key, const Nonce& nonce,
                                                     std::uint64_t offset,
                                                     std::span<const std::uint8_t> in,
                                                     std::span<std::uint8_t> out) {
    const auto failed = std::unexpected(CryptoError{CryptoErrorKind::AuthenticationFailed});
    // Past that bound the 32-bit counter GCM increments would wrap, and CTR's would carry.
    if (out.size() != in.size() || offset > kMaxGcmPlaintext ||
        in.size() > kMaxGcmPlaintext - offset) {
        return failed;
    }
    if (in.empty()) {
        return {};
    }
    // With a 96-bit nonce the message's first block is encrypted under counter 2 (1 is the
    // tag's).
    std::array<std::uint8_t, 16> counter{};
    std::copy(nonce.begin(), nonce.end(), counter.begin());
    const std::uint64_t block = offset / 16 + 2;
    for (std::size_t i = 0; i < 4; ++i) {
        counter[15 - i] = static_cast<std::uint8_t>(block >> (8 * i));
    }
    if (!apply_ctr(key.bytes(), counter, offset % 16, in, out)) {
        return failed;
    }
    return {};
}

std::expected<void, CryptoError> ScratchKey::apply(std::uint64_t position,
                                                   std::span<const std::uint8_t> in,
                                                   std::span<std::uint8_t> out) const {
    const auto failed = std::unexpected(CryptoError{CryptoErrorKind::AuthenticationFailed});
    if (out.size() != in.size()) {
        return failed;
    }
    if (in.empty()) {
        return {};
    }
    // The 128-bit big-endian counter block of the byte at `position`.
    std::array<std::uint8_t, 16> counter{};
    std::uint64_t block = position / 16;
    for (std::size_t i = 0; i < 8; ++i) {
        counter[15 - i] = static_cast<std::uint8_t>(block >> (8 * i));
    }
    if (!apply_ctr(bytes_.get(), counter, position % 16, in, out)) {
        return failed;
    }
    return {};
}

}  // namespace kestrune
