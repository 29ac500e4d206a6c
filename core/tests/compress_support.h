// Contents of three kinds for the compression and decompression tests, and a reader that cuts
// a stream into reads and views of given sizes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "decompress.h"
#include "io.h"

namespace kestrune {

// Sanitizers slow our code, not the system's zlib: time bounds against it are looser there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

enum class Content { Zeros, Text, Random };

inline std::vector<std::uint8_t> make_content(Content kind, std::size_t size,
                                              std::uint32_t seed = 1) {
    std::vector<std::uint8_t> out(size);
    std::mt19937 rng(seed);
    static constexpr std::string_view kWords[] = {"chiffre ",  "dossier ", "fichier ",    "clé ",
                                                  "archive\n", "0x1F ",    "{ return; } "};
    std::size_t i = 0;
    while (i < size) {
        switch (kind) {
            case Content::Zeros:
                out[i++] = 0;
                break;
            case Content::Random:
                out[i++] = static_cast<std::uint8_t>(rng());
                break;
            case Content::Text:
                for (char c : kWords[rng() % std::size(kWords)]) {
                    if (i < size)
                        out[i++] = static_cast<std::uint8_t>(c);
                }
                break;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> plain(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// A stream read in pieces of at most `read_most` bytes and lent in views of at most `lend_most`,
// as chunks cut a stream anywhere (the decoders take short reads as well as full ones). With a
// `check`, each read and lend first asks it, and fails with its failure.
class SlicedReader final : public ByteReader {
  public:
    using Check = std::function<std::expected<void, IoError>()>;
    SlicedReader(std::span<const std::uint8_t> data, std::size_t read_most, std::size_t lend_most,
                 Check check = {})
        : input_(data), read_most_(read_most), lend_most_(lend_most), check_(std::move(check)) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
        if (auto ok = checked(); !ok) {
            return std::unexpected(ok.error());
        }
        auto n = input_.read(out.first(std::min(out.size(), read_most_)));
        taken_ += *n;
        return n;
    }
    std::expected<std::span<const std::uint8_t>, IoError> lend() override {
        if (auto ok = checked(); !ok) {
            return std::unexpected(ok.error());
        }
        auto lent = input_.lend();
        return lent->first(std::min(lent->size(), lend_most_));
    }
    void advance(std::size_t n) override {
        input_.advance(n);
        taken_ += n;
    }
    // How many bytes were read or lent and advanced over.
    std::size_t taken() const { return taken_; }

  private:
    std::expected<void, IoError> checked() const {
        return check_ ? check_() : std::expected<void, IoError>{};
    }
    SpanReader input_;
    const std::size_t read_most_;
    const std::size_t lend_most_;
    const Check check_;
    std::size_t taken_ = 0;
};

}  // namespace kestrune
