// Helpers for the container tests: progress recording and file fixtures.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fast_kdf.h"
#include "format.h"
#include "test_support.h"

namespace kestrune {

// Records every progress call; answers false on call number `stop_at` (0-based).
struct ProgressLog {
    std::vector<ProgressUpdate> calls;
    std::optional<std::size_t> stop_at;

    // The lambda keeps `this`, so the log must outlive the returned function; after recording,
    // `calls.size() - 1` is the current call's index, so with `stop_at` 2 only the third call
    // answers false and later calls answer true again.
    ProgressFn fn() {
        return [this](const ProgressUpdate& update) {
            calls.push_back(update);
            return !stop_at || calls.size() - 1 != *stop_at;
        };
    }
};

// Deterministic xorshift bytes: each step shifts and xors the state, and the byte is its low eight
// bits; the same seed always gives the same bytes, and seed 0 starts the state at 1.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `length` is set by `EVP_Digest`; each digest byte becomes two lowercase digits, high nibble
// first, so 0x3A gives "3a".
inline std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

inline const char* kind_name(FormatError::Kind kind) {
    switch (kind) {
        case FormatError::Kind::WrongPassword:
            return "WrongPassword";
        case FormatError::Kind::Corrupted:
            return "Corrupted";
        case FormatError::Kind::Truncated:
            return "Truncated";
        case FormatError::Kind::InvalidHeader:
            return "InvalidHeader";
        case FormatError::Kind::Io:
            return "Io";
        case FormatError::Kind::Crypto:
            return "Crypto";
        case FormatError::Kind::Cancelled:
            return "Cancelled";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

}  // namespace kestrune
