// Key derivation (Argon2id) and one-buffer sealing (AES-256-GCM): every primitive the
// container needs, and no state between calls; and the key that keeps a job's scratch files
// unreadable.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "io.h"
#include "secret.h"

namespace kestrune {

struct KdfParams {
    std::uint32_t m_cost_kib = 0;
    std::uint32_t t_cost = 0;
    std::uint8_t parallelism = 0;
    bool operator==(const KdfParams&) const = default;
};

// Policy bounds, inclusive. A header may ask for up to 1 GiB and 50 passes.
inline constexpr std::uint32_t kMinMemoryKib = 8192;
inline constexpr std::uint32_t kMaxMemoryKib = 1048576;
inline constexpr std::uint32_t kMinTimeCost = 1;
inline constexpr std::uint32_t kMaxTimeCost = 50;
inline constexpr std::uint8_t kMinParallelism = 1;
inline constexpr std::uint8_t kMaxParallelism = 16;

// Argon2id parameters of every new archive: 64 MiB, 3 passes, 4 lanes.
inline constexpr KdfParams DEFAULT_KDF_PARAMS{65536, 3, 4};

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Salt = std::array<std::uint8_t, kSaltSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

enum class CryptoErrorKind {
    InvalidParams,
    ParamsOutOfPolicy,
    KeyDerivationFailed,
    AuthenticationFailed,
    NonceExhausted,
};

struct CryptoError {
    CryptoErrorKind kind;
    std::string display() const;
    bool operator==(const CryptoError&) const = default;
};

// 32 key bytes, wiped when released.
class DerivedKey {
  public:
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
    DerivedKey(DerivedKey&&) noexcept = default;
    DerivedKey& operator=(DerivedKey&&) noexcept = default;

    std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return bytes_.get(); }

  private:
    friend std::expected<DerivedKey, CryptoError> derive_key(const SecretString&, const Salt&,
                                                             const KdfParams&);
    DerivedKey() = default;
    WipedArray<kKeySize> bytes_;
};

std::expected<DerivedKey, CryptoError> derive_key(const SecretString& password, const Salt& salt,
                                                  const KdfParams& params);

// A failing random source is an IoError whose message is kEntropyUnavailable.
std::expected<Salt, IoError> generate_salt();
std::expected<Nonce, IoError> generate_base_nonce();

// Ciphertext followed by the 16-byte tag.
std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_buffer(
    const DerivedKey& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad);

std::expected<SecretBytes, CryptoError> decrypt_buffer(const DerivedKey& key, const Nonce& nonce,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> aad);

// The same sealing in caller-owned memory, so the container's chunk loops allocate nothing per
// chunk. `out` holds plaintext.size() + kTagSize bytes and may start at the plaintext itself
// (sealing in place).
// Fails, with the kind `encrypt_buffer` reports, only for sizes out of those bounds or where
// the library cannot set up its cipher.
std::expected<void, CryptoError> encrypt_into(const DerivedKey& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> aad,
                                              std::span<std::uint8_t> out);

// Opens `sealed` in place: on success its first sealed.size() - kTagSize bytes are the
// plaintext; on failure they are wiped, so no unverified plaintext is left behind.
std::expected<void, CryptoError> decrypt_in_place(const DerivedKey& key, const Nonce& nonce,
                                                  std::span<std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad);

// XORs into `in`, giving `out` (of the same size, or `in` itself), the keystream that
// AES-256-GCM under `key` and `nonce` encrypts a message's bytes [offset, offset + in.size())
// with: what `encrypt_into` makes of them, whatever the associated data. So a message can be
// written as it will be sealed before its tag can be computed, and read back into plaintext to
// compute it.
std::expected<void, CryptoError> apply_gcm_keystream(const DerivedKey& key, const Nonce& nonce,
                                                     std::uint64_t offset,
                                                     std::span<const std::uint8_t> in,
                                                     std::span<std::uint8_t> out);

// A key drawn for one job that never leaves this process's memory: plaintext that has to pass
// through a file on its way into a container is written there masked with it (AES-256-CTR), so
// whatever reaches the disk, a killed run's leftovers included, is unreadable. The keystream is
// a function of the byte's position in the stream alone (the counter block is position / 16), so
// each part of the stream, one container chunk for instance, is masked or unmasked on its own,
// by any thread and in any order. Wiped when released.
class ScratchKey {
  public:
    static std::expected<ScratchKey, IoError> generate();

    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;
    ScratchKey(ScratchKey&&) noexcept = default;
    ScratchKey& operator=(ScratchKey&&) noexcept = default;

    // XORs the keystream at stream positions [position, position + in.size()) into `in`,
    // giving `out` (of the same size, or `in` itself): masking and unmasking are one operation.
    std::expected<void, CryptoError> apply(std::uint64_t position, std::span<const std::uint8_t> in,
                                           std::span<std::uint8_t> out) const;

  private:
    ScratchKey() = default;
    WipedArray<kKeySize> bytes_;
};

}  // namespace kestrune
