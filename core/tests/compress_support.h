// Contents of three kinds for the compression and decompression tests.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune {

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

}  // namespace kestrune
