/*
 * Decodes raw DEFLATE with zlib while holding the output under a cap. An Inflater owns a State
 * (the zlib stream and one output piece) taken from a shared shelf of at most eight reused states.
 * Its destructor resets the stream and wipes the piece before shelving it. feed runs inflate over
 * the input, checks each piece against the cap and only then hands it to the sink, and finish
 * fails for a stream that never ended. decompress_bytes_capped gathers everything in one buffer,
 * while inflate_serially pulls input from a ByteReader and calls finish at the first zero-length
 * read.
 */
#include "decompress.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "byte_stream.h"
#include "inflate_stream.h"
#include "secret.h"

namespace kestrune {

DecompressError DecompressError::cap_exceeded() {
    return {Kind::CapExceeded,
            IoError::custom(IoErrorKind::Other, std::string(kDecompressCapExceeded))};
}

DecompressError DecompressError::malformed(std::string why) {
    return {Kind::Malformed, IoError::custom(IoErrorKind::Other, std::move(why))};
}

DecompressError DecompressError::from_io(IoError error) {
    return {Kind::Io, std::move(error)};
}

struct Inflater::State {
    InflateStream stream;
    std::array<std::uint8_t, kInflatePieceSize> piece;
    // High-water mark of bytes written into piece, so each wipe covers only what was written
    // across all calls.
    std::size_t used = 0;  // how far the piece was written
    ~State() { secure_wipe(piece.data(), used); }
};

namespace {

// Decoder states of finished streams serve the next ones, their memory wiped: a short stream
// (an entry of a few bytes, an input of the fuzzer) otherwise spends most of its time making one.
template <class State>
class StateShelf {
  public:
    // The function-local static is built once, safely across threads, and lives until exit.
    static StateShelf& instance() {
        static StateShelf shelf;
        return shelf;
    }
    std::unique_ptr<State> take() {
        std::lock_guard lock(mutex_);
        // Last in, first out; with nothing shelved the caller gets null and builds a fresh State.
        return count_ == 0 ? nullptr : std::move(states_[--count_]);
    }
    void put(std::unique_ptr<State> state) noexcept {
        std::lock_guard lock(mutex_);
        // With all eight slots full, the state is not stored and is destroyed when `state` goes
        // out of scope here.
        if (count_ < states_.size()) {
            states_[count_++] = std::move(state);
        }
    }

  private:
    std::mutex mutex_;
    std::array<std::unique_ptr<State>, 8> states_;
    std::size_t count_ = 0;
};

}  // namespace

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() {
    // A moved-from Inflater has no state and nothing to clean.
    if (!state_) {
        return;
    }
    // Ended and begun again: zlib frees (and so wipes) its window and state.
    z_stream& strm = state_->stream.strm;
    inflateEnd(&strm);
    // A state whose re-initialisation failed is not shelved, so every shelved state can decode at
    // once.
    state_->stream.ready = inflateInit2(&strm, -MAX_WBITS) == Z_OK;
    secure_wipe(state_->piece.data(), state_->used);
    state_->used = 0;
    if (state_->stream.ready) {
        StateShelf<State>::instance().put(std::move(state_));
    }
}

std::expected<Inflater, IoError> Inflater::create() {
    std::unique_ptr<State> state = StateShelf<State>::instance().take();
    if (!state) {
        // A failed allocation yields null rather than throwing, and is reported as out of memory
        // below.
        state.reset(new (std::nothrow) State);
    }
    if (!state || !state->stream.ready) {
        return std::unexpected(out_of_memory(kDecompressing));
    }
    return Inflater(std::move(state));
}

std::expected<Inflater, IoError> Inflater::resume(std::span<const std::uint8_t> window,
                                                  std::uint64_t produced) {
    auto inflater = create();
    if (!inflater) {
        return inflater;
    }
    // An empty window means the stream starts fresh, so no dictionary is set; a refused dictionary
    // is reported as out of memory.
    if (!window.empty() && inflateSetDictionary(&inflater->state_->stream.strm, window.data(),
                                                static_cast<uInt>(window.size())) != Z_OK) {
        return std::unexpected(out_of_memory(kDecompressing));
    }
    inflater->produced_ = produced;
    return inflater;
}

std::expected<void, IoError> Inflater::restart(std::span<const std::uint8_t> window,
                                               std::uint64_t produced) {
    z_stream& strm = state_->stream.strm;
    // inflateReset keeps the window memory that inflateInit2 allocated, unlike a new create.
    if (inflateReset(&strm) != Z_OK ||
        (!window.empty() &&
         inflateSetDictionary(&strm, window.data(), static_cast<uInt>(window.size())) != Z_OK)) {
        return std::unexpected(out_of_memory(kDecompressing));
    }
    produced_ = produced;
    ended_ = false;
    return {};
}

bool Inflater::at_block_boundary() const noexcept {
    // At a block header, no bit of it taken, the last block not yet seen, nothing half copied.
    return state_->stream.strm.data_type == 128;
}

std::expected<void, DecompressError> Inflater::feed(std::span<const std::uint8_t> input,
                                                    std::uint64_t cap, const Sink& sink) {
    z_stream& strm = state_->stream.strm;
    // zlib counts in uInt; feed large inputs in slices.
    while (!input.empty() && !ended_) {
        // 1 << 30 fits in uInt, so each slice's count is exact; the inner loop drains one slice
        // before the next is taken.
        const std::size_t slice = std::min<std::size_t>(input.size(), 1u << 30);
        strm.next_in = const_cast<Bytef*>(input.data());
        strm.avail_in = static_cast<uInt>(slice);
        for (;;) {
            // At most one byte past the cap: a stream that passes it fails there, before
            // anything it holds further on, however its input was cut.
            const std::uint64_t left = produced_ > cap ? 0 : cap - produced_;
            strm.next_out = state_->piece.data();
            strm.avail_out =
                static_cast<uInt>(left < state_->piece.size() ? left + 1 : state_->piece.size());
            const int ret = inflate(&strm, Z_NO_FLUSH);
            if (ret == Z_MEM_ERROR) {
                return std::unexpected(DecompressError::from_io(out_of_memory(kDecompressing)));
            }
            // zlib may read on to a fault with no room left: the output comes first.
            const std::size_t n = static_cast<std::size_t>(strm.next_out - state_->piece.data());
            // The high-water mark is taken before any return, so the destructor wipes even a piece
            // that failed the cap.
            state_->used = std::max(state_->used, n);
            // n != 0 lets a stream that sits exactly at the cap still report its end or error.
            if (n != 0 && (produced_ > cap || n > cap - produced_)) {
                return std::unexpected(DecompressError::cap_exceeded());
            }
            // Z_BUF_ERROR only means no progress was possible, so the loop goes on; zlib's other
            // codes make the stream malformed.
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                const char* why = strm.msg != nullptr ? strm.msg : "flux invalide";
                return std::unexpected(
                    DecompressError::malformed(std::string("flux DEFLATE invalide : ") + why));
            }
            if (n != 0) {
                if (auto ok = sink({state_->piece.data(), n}); !ok) {
                    return std::unexpected(DecompressError::from_io(ok.error()));
                }
                // Counted only after the sink accepts the bytes, so produced_ is the total
                // actually delivered.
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
        // Once ended_ is set the outer loop stops, so any input after the stream's end is never
        // decoded.
        input = input.subspan(slice);
    }
    return {};
}

std::expected<void, DecompressError> Inflater::finish() const {
    if (!ended_) {
        return std::unexpected(DecompressError::malformed(std::string(kDecompressUnfinished)));
    }
    return {};
}

std::expected<SecretBytes, DecompressError> decompress_bytes_capped(
    std::span<const std::uint8_t> data, std::uint64_t cap) {
    return unless_out_of_memory(
        kDecompressing, [&]() -> std::expected<SecretBytes, DecompressError> {
            auto inflater = Inflater::create();
            if (!inflater) {
                return std::unexpected(DecompressError::from_io(inflater.error()));
            }
            SecretBytes out;
            // The sink never fails, so feed can fail only on the cap, malformed data or out of
            // memory.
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
        });
}

std::expected<std::uint64_t, DecompressError> inflate_serially(ByteReader& input, std::uint64_t cap,
                                                               const Inflater::Sink& sink) {
    auto inflater = Inflater::create();
    if (!inflater) {
        return std::unexpected(DecompressError::from_io(inflater.error()));
    }
    // Compressed input passes through this local buffer, which is wiped up to its high-water mark
    // at the end.
    std::array<std::uint8_t, kInflatePieceSize> piece;
    std::size_t used = 0;
    std::expected<void, DecompressError> fed;
    for (;;) {
        auto n = input.read(piece);
        if (!n) {
            fed = std::unexpected(DecompressError::from_io(n.error()));
            break;
        }
        used = std::max(used, *n);
        // A zero-length read marks the end of input, so finish decides whether the stream was
        // complete.
        fed = *n == 0 ? inflater->finish() : inflater->feed(std::span(piece).first(*n), cap, sink);
        if (!fed || *n == 0) {
            break;
        }
    }
    secure_wipe(piece.data(), used);
    if (!fed) {
        return std::unexpected(fed.error());
    }
    // The number of decompressed bytes handed to the sink.
    return inflater->produced();
}

}  // namespace kestrune
