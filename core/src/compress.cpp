#include "compress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <utility>

namespace kestrune {

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// One compressor per thread: libdeflate compressors are not shareable, and allocating one
// (about a megabyte of tables) per call would dominate small files.
libdeflate_compressor* thread_compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kCompressionLevel));
    return compressor.get();
}

IoError compressor_error(std::string what) {
    return IoError::custom(IoErrorKind::Other, "erreur du compresseur : " + std::move(what));
}

struct InflateStream {
    z_stream strm{};
    bool ready = false;
    InflateStream() { ready = inflateInit2(&strm, -MAX_WBITS) == Z_OK; }
    ~InflateStream() {
        if (ready) {
            inflateEnd(&strm);
        }
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
};

// Bit positions (LSB first) of the final block's header and of the end of the stream.
struct FinalBlock {
    std::uint64_t header_bit = 0;
    std::uint64_t end_bit = 0;
};

// Walks a complete stream block by block (inflate with Z_BLOCK stops at every boundary) to
// find where its final block starts and where it ends.
std::expected<FinalBlock, IoError> locate_final_block(std::span<const std::uint8_t> stream) {
    InflateStream inflater;
    if (!inflater.ready) {
        return std::unexpected(compressor_error("initialisation"));
    }
    z_stream& strm = inflater.strm;
    strm.next_in = const_cast<Bytef*>(stream.data());
    strm.avail_in = static_cast<uInt>(stream.size());
    std::array<std::uint8_t, 32 * 1024> scratch;
    std::uint64_t block_start = 0;
    std::optional<std::uint64_t> end_bit;
    for (;;) {
        strm.next_out = scratch.data();
        strm.avail_out = static_cast<uInt>(scratch.size());
        const int ret = inflate(&strm, Z_BLOCK);
        if (ret == Z_STREAM_END) {
            // Past the end, zlib has already dropped the padding bits: the end is taken from
            // the stop at the final block's end-of-block code.
            if (strm.avail_in != 0 || !end_bit) {
                return std::unexpected(compressor_error("fin du flux introuvable"));
            }
            return FinalBlock{block_start, *end_bit};
        }
        if (ret != Z_OK) {
            return std::unexpected(compressor_error("flux produit illisible"));
        }
        // 128: stopped at a block boundary; 64: the block just decoded was the final one.
        if ((strm.data_type & 128) != 0) {
            const std::uint64_t bit = std::uint64_t{strm.total_in} * 8 - (strm.data_type & 7);
            if ((strm.data_type & 64) != 0) {
                end_bit = bit;
            } else {
                block_start = bit;
            }
        }
    }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> compress_whole(
    std::span<const std::uint8_t> data) {
    libdeflate_compressor* compressor = thread_compressor();
    if (compressor == nullptr) {
        return std::unexpected(
            IoError::custom(IoErrorKind::OutOfMemory, "compresseur indisponible"));
    }
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, data.size()));
    const std::size_t n =
        libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size());
    if (n == 0) {
        return std::unexpected(compressor_error("sortie trop grande"));
    }
    out.resize(n);
    return out;
}

std::expected<std::vector<std::uint8_t>, IoError> compress_block(
    std::span<const std::uint8_t> data) {
    auto out = compress_whole(data);
    if (!out) {
        return out;
    }
    auto final_block = locate_final_block(*out);
    if (!final_block) {
        return std::unexpected(final_block.error());
    }
    const auto [header_bit, end_bit] = *final_block;
    std::vector<std::uint8_t>& bytes = *out;
    // The final block becomes an ordinary one.
    bytes[header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (header_bit % 8)));
    bytes.resize((end_bit + 7) / 8);
    const unsigned used = end_bit % 8;
    if (used != 0) {
        bytes.back() &= static_cast<std::uint8_t>((1u << used) - 1);
    }
    // An empty non-final stored block: 3 header bits (all zero), padding to the byte boundary,
    // then LEN 0000 and NLEN FFFF. The header fits in the padding when 3 bits are free.
    if (used == 0 || used > 5) {
        bytes.push_back(0x00);
    }
    bytes.insert(bytes.end(), {0x00, 0x00, 0xFF, 0xFF});
    return out;
}

std::expected<std::vector<std::uint8_t>, IoError> compress_bytes(
    std::span<const std::uint8_t> data) {
    if (data.size() <= kCompressBlockSize) {
        return compress_whole(data);
    }
    std::vector<std::uint8_t> out;
    for (std::size_t offset = 0; offset < data.size(); offset += kCompressBlockSize) {
        auto block = compress_block(
            data.subspan(offset, std::min(kCompressBlockSize, data.size() - offset)));
        if (!block) {
            return block;
        }
        out.insert(out.end(), block->begin(), block->end());
    }
    out.insert(out.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
    return out;
}

struct Inflater::State {
    InflateStream stream;
    std::array<std::uint8_t, kInflatePieceSize> piece;
};

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

std::expected<Inflater, IoError> Inflater::create() {
    auto state = std::make_unique<State>();
    if (!state->stream.ready) {
        return std::unexpected(IoError::custom(IoErrorKind::Other, "décompresseur indisponible"));
    }
    return Inflater(std::move(state));
}

std::expected<void, IoError> Inflater::feed(std::span<const std::uint8_t> input, std::uint64_t cap,
                                            const Sink& sink) {
    z_stream& strm = state_->stream.strm;
    // zlib counts in uInt; feed large inputs in slices.
    while (!input.empty() && !ended_) {
        const std::size_t slice = std::min<std::size_t>(input.size(), 1u << 30);
        strm.next_in = const_cast<Bytef*>(input.data());
        strm.avail_in = static_cast<uInt>(slice);
        for (;;) {
            strm.next_out = state_->piece.data();
            strm.avail_out = static_cast<uInt>(state_->piece.size());
            const int ret = inflate(&strm, Z_NO_FLUSH);
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                const char* why = strm.msg != nullptr ? strm.msg : "flux invalide";
                return std::unexpected(IoError::custom(
                    IoErrorKind::Other, std::string("flux DEFLATE invalide : ") + why));
            }
            const std::size_t n = state_->piece.size() - strm.avail_out;
            if (n != 0) {
                if (produced_ > cap || n > cap - produced_) {
                    return std::unexpected(IoError::custom(IoErrorKind::OutOfMemory,
                                                           std::string(kDecompressCapExceeded)));
                }
                if (auto ok = sink({state_->piece.data(), n}); !ok) {
                    return ok;
                }
                produced_ += n;
            }
            if (ret == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // A full piece may leave more output behind; otherwise more input is needed.
            if (strm.avail_out != 0 && (strm.avail_in == 0 || ret == Z_BUF_ERROR)) {
                break;
            }
        }
        input = input.subspan(slice);
    }
    return {};
}

std::expected<void, IoError> Inflater::finish() const {
    if (!ended_) {
        return std::unexpected(
            IoError::custom(IoErrorKind::UnexpectedEof, "flux DEFLATE inachevé"));
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, IoError> decompress_bytes_capped(
    std::span<const std::uint8_t> data, std::uint64_t cap) {
    auto inflater = Inflater::create();
    if (!inflater) {
        return std::unexpected(inflater.error());
    }
    std::vector<std::uint8_t> out;
    auto fed = inflater->feed(data, cap, [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return std::expected<void, IoError>{};
    });
    if (!fed) {
        return std::unexpected(fed.error());
    }
    if (auto done = inflater->finish(); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

}  // namespace kestrune
