// Contents of three kinds for the compression and decompression tests, and a lender that cuts
// a stream into views of a given size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <random>
#include <span>
#include <string_view>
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

// Lends a reader's bytes in views of at most `most` bytes, as chunks cut a stream anywhere.
class SlicedLender final : public InflateLender {
  public:
    SlicedLender(SpanReader& input, std::size_t most) : input_(input), most_(most) {}
    std::expected<std::span<const std::uint8_t>, IoError> lend(std::size_t most) override {
        auto lent = input_.lend();
        return lent->first(std::min({lent->size(), most, most_}));
    }
    void advance(std::size_t n) override { input_.advance(n); }

  private:
    SpanReader& input_;
    const std::size_t most_;
};

}  // namespace kestrune
