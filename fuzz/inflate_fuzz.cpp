// One verdict per stream: the parallel inflater at 1, 2 and 8 threads (and with its input lent in
// small views), and the whole-buffer decoder where it answers, must give one zlib decoder's
// bytes, or its error. The first byte picks the cap and how the input is read; the rest is the
// raw DEFLATE stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "byte_stream.h"
#include "decompress.h"
#include "work_pool.h"

namespace {

struct Outcome {
    std::optional<kestrune::DecompressError::Kind> error;
    std::vector<std::uint8_t> output;
    bool operator==(const Outcome&) const = default;
};

// Lends the reader's bytes in views of at most `most` bytes.
class SlicedLender final : public kestrune::InflateLender {
  public:
    SlicedLender(kestrune::SpanReader& input, std::size_t most) : input_(input), most_(most) {}
    std::expected<std::span<const std::uint8_t>, kestrune::IoError> lend(
        std::size_t most) override {
        auto lent = input_.lend();
        return lent->first(std::min({lent->size(), most, most_}));
    }
    void advance(std::size_t n) override { input_.advance(n); }

  private:
    kestrune::SpanReader& input_;
    const std::size_t most_;
};

// Read in pieces of `read_size`, and with a `lend_size`, lent in views of that size too.
Outcome parallel(std::span<const std::uint8_t> stream, std::uint64_t cap, std::size_t read_size,
                 kestrune::WorkPool& pool, std::size_t lend_size = 0) {
    Outcome outcome;
    kestrune::SpanReader input(stream);
    SlicedLender lender(input, lend_size);
    auto produced = kestrune::inflate_in_parallel(
        [&](std::span<std::uint8_t> out) {
            return input.read(out.first(std::min(out.size(), read_size)));
        },
        cap,
        [&](std::span<const std::uint8_t> piece) {
            outcome.output.insert(outcome.output.end(), piece.begin(), piece.end());
            return std::expected<void, kestrune::IoError>{};
        },
        pool, lend_size != 0 ? &lender : nullptr);
    if (!produced) {
        outcome.error = produced.error().kind;
        outcome.output.clear();
    } else if (*produced != outcome.output.size()) {
        std::abort();
    }
    return outcome;
}

void differ(const char* what) {
    std::fprintf(stderr, "%s differs from one zlib decoder\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestrune::WorkPool pools[] = {kestrune::WorkPool(1), kestrune::WorkPool(2),
                                         kestrune::WorkPool(8)};
    if (size == 0) {
        return 0;
    }
    const std::uint64_t cap = (data[0] & 1) != 0 ? std::uint64_t{4} << 20 : 1000 + data[0] * 97u;
    const std::size_t read_size = (data[0] & 2) != 0 ? 1 << 20 : 1 + data[0] * 13u;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    Outcome zlib;
    if (auto out = kestrune::decompress_bytes_capped(stream, cap)) {
        zlib.output.assign(out->begin(), out->end());
    } else {
        zlib.error = out.error().kind;
    }
    for (kestrune::WorkPool& pool : pools) {
        if (parallel(stream, cap, read_size, pool) != zlib) {
            differ("the parallel inflater");
        }
    }
    if (parallel(stream, cap, read_size, pools[2], 1 + data[0] % 9u) != zlib) {
        differ("the parallel inflater with lent input");
    }
    std::vector<std::uint8_t> room(std::min<std::uint64_t>(cap, 4u << 20));
    if (const auto n = kestrune::inflate_whole_fast(stream, room)) {
        if (zlib.error || !std::equal(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n),
                                      zlib.output.begin(), zlib.output.end())) {
            differ("the whole-buffer decoder");
        }
    }
    return 0;
}
