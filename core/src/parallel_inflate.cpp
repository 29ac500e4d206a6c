// One long stream inflated on the pool's threads, segment by segment (see inflate_segments.h),
// with one zlib decoder to take over wherever a segment is not taken.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decompress.h"
#include "inflate_segments.h"
#include "secret.h"
#include "zlib_rules.h"

namespace kestrune {

namespace {

using deflate::kStoredHeaderSize;
using deflate::read_stored_header;
using deflate::StoredHeader;

// Markers closer together than this are not cut at: the smallest block of our writer (a block
// of one repeated byte) takes about 1,070 bytes, so each of its blocks is still a segment.
constexpr std::size_t kMinSegmentInput = 1024;
// While segments make little output (each block of ours makes 1 MiB), as a run of empty blocks
// does, the least length doubles up to this, so that handing segments to threads stays a small
// part of the work.
constexpr std::size_t kMaxMinSegmentInput = 64 * 1024;
constexpr std::size_t kLittleOutput = kMaxSegmentOutput / 16;
constexpr std::size_t kInflateWindow = 32 * 1024;
// Output pieces shorter than this are gathered into pieces of kInflatePieceSize.
constexpr std::size_t kGatherBelow = kInflatePieceSize / 4;
// Lent stored blocks are taken at most a chunk of the container, and so many blocks, at a time:
// tiny blocks are gathered one by one anyway, and the list of a run stays small.
constexpr std::size_t kLentRunMost = 1 << 20;
constexpr std::size_t kBlocksPerRun = 1024;
// Segments decoded ahead of the one being written, per thread: memory stays a few MiB each.
constexpr std::size_t kSegmentsAheadPerThread = 2;

// Segments are cut after markers, at least min_input_ apart, and decoded on the pool.
// Where one is not taken (a marker inside a block, a stream of another writer, an invalid
// stream), one zlib decoder primed with the last 32 KiB takes over from its start, until it
// stops on a block boundary at the end of a segment; the later segments' output is taken again
// from there. Every byte read is copied once, into its segment, but for runs of stored blocks
// from a block boundary on, written where the input lends them; states and buffers are reused.
class ParallelInflate {
  public:
    ParallelInflate(ByteReader& input, std::uint64_t cap, const Inflater::Sink& sink,
                    const PiecesSink& pieces, WorkPool& pool)
        : input_(input),
          cap_(cap),
          sink_(sink),
          pieces_(pieces),
          pool_(pool),
          ahead_(pool.size() * kSegmentsAheadPerThread) {}
    ParallelInflate(const ParallelInflate&) = delete;
    ParallelInflate& operator=(const ParallelInflate&) = delete;
    // The workers use the slots of the segments in flight.
    ~ParallelInflate() {
        SlotShelf& shelf = SlotShelf::instance();
        for (Segment& segment : segments_) {
            segment.decoded.wait();
            shelf.put(std::move(segment.slot));
        }
        shelf.put(std::move(current_));
        for (auto& slot : free_) {
            shelf.put(std::move(slot));
        }
    }

    // Input after the end of the stream is ignored, so it is not read. A stream of stored
    // blocks only, which is written from the lent input, takes no slot.
    std::expected<std::uint64_t, DecompressError> run() {
        while (!ended_) {
            // On a block boundary with nothing read past it, stored blocks that follow are
            // written from where the source holds them. The segments before go first: they
            // are few, since this is where the stream starts or such a run stopped.
            if (mode_ == Mode::Segments && (!current_ || current_->input.size() == 0)) {
                if (auto ok = settle_all(); !ok) {
                    return std::unexpected(ok.error());
                }
                if (auto ok = write_lent_stored(); !ok) {
                    return std::unexpected(ok.error());
                }
                if (ended_) {
                    break;
                }
            }
            // Read straight into the current segment; once one decoder has the rest, into a
            // piece of its own.
            const bool alone = mode_ == Mode::Alone;
            WipedRoom* into = alone ? &alone_piece() : &current().input;
            if (alone) {
                into->wrote(0);  // the piece is fed whole each time
            }
            const std::size_t have = into->size();
            auto n = input_.read(into->grow(std::min(kReadPieceSize, into->capacity() - have)));
            if (!n) {
                return std::unexpected(DecompressError::from_io(n.error()));
            }
            into->grown_by(*n);
            if (*n == 0) {
                break;
            }
            auto ok = alone ? feed_zlib(into->bytes(), Place::Inner) : cut(have);
            if (!ok) {
                return std::unexpected(ok.error());
            }
        }
        if (mode_ != Mode::Alone && !ended_) {
            if (auto ok = take(Place::Last); !ok) {
                return std::unexpected(ok.error());
            }
        }
        if (auto ok = settle_all(); !ok) {
            return std::unexpected(ok.error());
        }
        if (!ended_) {
            return std::unexpected(DecompressError::malformed(std::string(kDecompressUnfinished)));
        }
        flush();
        if (!written_) {
            return std::unexpected(std::exchange(written_, {}).error());
        }
        return produced_;
    }

  private:
    // Who decodes: the segments, each on its own; one zlib decoder that took over at a segment
    // not taken, until it stops on a block boundary at the end of a segment; or that decoder for
    // all the rest, once no marker came for too long.
    enum class Mode { Segments, Zlib, Alone };

    struct Segment {
        std::unique_ptr<Slot> slot;
        Place place = Place::Inner;
        std::future<bool> decoded;
    };

    WipedRoom& alone_piece() {
        if (!piece_) {
            piece_.emplace(kReadPieceSize);
        }
        return *piece_;
    }

    // The current segment's bytes from `old` on were just read: hands it on after each marker
    // that ends it at least min_input_ long, what follows the marker starting the next one.
    std::expected<void, DecompressError> cut(std::size_t old) {
        for (;;) {
            WipedRoom& input = current_->input;
            const std::size_t end = marker_end(input.bytes(), old);
            if (end == 0) {
                break;
            }
            const std::size_t read = input.size();
            input.wrote(end);
            const Slot& full = *current_;
            if (auto ok = take(Place::Inner); !ok) {
                return ok;
            }
            // The worker only reads the segment's own bytes, before `end`.
            current_->input.append({full.input.bytes().data() + end, read - end});
            old = 0;
        }
        if (current_->input.size() > kMaxSegmentInput) {
            // Not our writer's: one decoder for the rest.
            if (auto ok = settle_all(); !ok) {
                return ok;
            }
            if (auto ok = hand_to_zlib(Mode::Alone); !ok) {
                return ok;
            }
            auto rest = std::move(current_);
            return feed_zlib(rest->input.bytes(), Place::Inner);
        }
        return {};
    }

    // Where the first marker of `input` that ends after `old` and leaves it at least
    // min_input_ long ends, or 0.
    std::size_t marker_end(std::span<const std::uint8_t> input, std::size_t old) const {
        const std::size_t from =
            std::max(old >= 3 ? old - 3 : 0, min_input_ >= 4 ? min_input_ - 4 : 0);
        if (from >= input.size()) {
            return 0;
        }
        const std::size_t end = find_marker_end(input.subspan(from));
        return end == 0 ? 0 : from + end;
    }

    // The segment being read, taken when first needed.
    Slot& current() {
        if (!current_) {
            current_ = new_slot();
        }
        return *current_;
    }

    std::unique_ptr<Slot> new_slot() {
        if (free_.empty()) {
            auto shelved = SlotShelf::instance().take();
            return shelved ? std::move(shelved) : std::make_unique<Slot>();
        }
        auto slot = std::move(free_.back());
        free_.pop_back();
        slot->input.wrote(0);
        return slot;
    }

    // Hands the current segment to the pool.
    std::expected<void, DecompressError> take(Place place) {
        while (segments_.size() >= ahead_) {
            if (auto ok = settle_front(); !ok) {
                return ok;
            }
        }
        Slot* slot = current_.get();
        if (place == Place::Last && segments_.empty()) {
            // Nothing to decode beside it (a short stream, or the end of a long one): a hand-off
            // would only wait for a thread to wake.
            std::promise<bool> decoded;
            decoded.set_value(decode_segment(*slot, place));
            segments_.push_back({std::move(current_), place, decoded.get_future()});
            return {};
        }
        segments_.push_back({std::move(current_), place,
                             pool_.submit([slot, place] { return decode_segment(*slot, place); },
                                          Urgency::Urgent)});
        if (place == Place::Inner) {
            current_ = new_slot();
        }
        return {};
    }

    std::expected<void, DecompressError> settle_all() {
        while (!segments_.empty()) {
            if (auto ok = settle_front(); !ok) {
                return ok;
            }
        }
        return {};
    }

    // Writes the oldest segment's output, or has zlib decode its input.
    std::expected<void, DecompressError> settle_front() {
        Segment segment = std::move(segments_.front());
        segments_.pop_front();
        const bool decoded = segment.decoded.get();
        std::expected<void, DecompressError> result;
        if (ended_) {
            // Input after the end of the stream is ignored.
        } else if (mode_ == Mode::Segments && decoded) {
            const std::size_t made = segment.slot->stored
                                         ? write_stored(segment.slot->input.bytes())
                                         : write(segment.slot->output.bytes());
            result = std::exchange(written_, {});
            ended_ = segment.place == Place::Last;
            min_input_ = made < kLittleOutput ? std::min(2 * min_input_, kMaxMinSegmentInput)
                                              : kMinSegmentInput;
        } else {
            result = feed_zlib(segment.slot->input.bytes(), segment.place);
            min_input_ = kMinSegmentInput;
        }
        free_.push_back(std::move(segment.slot));
        return result;
    }

    // Writes a segment's output in pieces; the outcome goes to written_. Gives the length.
    std::size_t write(std::span<const std::uint8_t> output) {
        for (std::size_t at = 0; at < output.size() && written_; at += kInflatePieceSize) {
            write_piece(output.subspan(at, std::min(kInflatePieceSize, output.size() - at)));
        }
        keep_window(output);
        return output.size();
    }

    // The same for a segment of stored blocks, straight from the input.
    std::size_t write_stored(std::span<const std::uint8_t> input) {
        blocks_.clear();
        std::size_t made = 0;
        for_each_stored(input, [&](std::span<const std::uint8_t> block) {
            blocks_.push_back(block);
            made += block.size();
        });
        write_blocks(blocks_);
        return made;
    }

    // Stored blocks, in order, each checked against the cap; runs of long ones are handed on
    // together where the sink takes several pieces at once, short ones gathered as usual. Then
    // the last 32 KiB of them is kept. The outcome goes to written_.
    void write_blocks(std::span<const std::span<const std::uint8_t>> blocks) {
        std::size_t fit = 0;
        std::size_t run = 0;  // where the long blocks not handed on yet start
        const auto hand_on_run = [&] {
            if (fit > run && written_) {
                flush();
                if (written_) {
                    if (auto ok = pieces_(blocks.subspan(run, fit - run)); !ok) {
                        written_ = std::unexpected(DecompressError::from_io(ok.error()));
                    }
                }
            }
            run = fit;
        };
        for (; fit < blocks.size() && written_; ++fit) {
            const std::span<const std::uint8_t> block = blocks[fit];
            if (!pieces_ || block.size() < kGatherBelow) {
                hand_on_run();
                write_piece(block);
                run = fit + 1;
            } else if (produced_ > cap_ || block.size() > cap_ - produced_) {
                hand_on_run();
                written_ = std::unexpected(DecompressError::cap_exceeded());
            } else {
                produced_ += block.size();
            }
        }
        hand_on_run();
        const auto taken = blocks.first(fit);
        // The blocks that hold the last 32 KiB, oldest first.
        std::size_t first = taken.size();
        for (std::size_t tail = 0; first > 0 && tail < kInflateWindow;) {
            tail += taken[--first].size();
        }
        for (std::size_t i = first; i < taken.size(); ++i) {
            keep_window(taken[i]);
        }
    }

    // Short pieces are gathered before they reach the sink, so that a run of tiny blocks is
    // not one write each; the outcome goes to written_.
    void write_piece(std::span<const std::uint8_t> piece) {
        if (produced_ > cap_ || piece.size() > cap_ - produced_) {
            written_ = std::unexpected(DecompressError::cap_exceeded());
            return;
        }
        if (piece.size() >= kGatherBelow) {
            flush();
            if (written_) {
                deliver(piece);
            }
        } else {
            if (!gathered_) {
                gathered_.emplace(kInflatePieceSize);
            }
            if (gathered_->size() + piece.size() > gathered_->capacity()) {
                flush();
            }
            gathered_->append(piece);
        }
        produced_ += piece.size();
    }

    // Hands on what was gathered.
    void flush() {
        if (gathered_ && gathered_->size() != 0) {
            deliver(gathered_->bytes());
            gathered_->wrote(0);
        }
    }

    void deliver(std::span<const std::uint8_t> piece) {
        if (auto ok = sink_(piece); !ok) {
            written_ = std::unexpected(DecompressError::from_io(ok.error()));
        }
    }

    // The input's next bytes where it holds them, at most `most` of them.
    std::expected<std::span<const std::uint8_t>, IoError> lend(std::size_t most) {
        auto lent = input_.lend();
        if (lent && lent->size() > most) {
            *lent = lent->first(most);
        }
        return lent;
    }

    // Stored blocks, one after another, written from the lent bytes, for as long as the
    // stream holds them under zlib's rules (a block header that one view does not hold whole
    // is read, and goes to the current segment unless it is such a block). Leaves the stream
    // on a block boundary, or at its end; a block cut short is an unfinished stream.
    std::expected<void, DecompressError> write_lent_stored() {
        while (mode_ == Mode::Segments && !ended_) {
            // The blocks that one view holds whole are taken at once, and written together.
            auto view = lend(kLentRunMost);
            if (!view) {
                return std::unexpected(DecompressError::from_io(view.error()));
            }
            std::size_t used = 0;
            blocks_.clear();
            while (!ended_ && view->size() - used >= kStoredHeaderSize &&
                   blocks_.size() < kBlocksPerRun) {
                const auto stored =
                    read_stored_header(view->subspan(used).first<kStoredHeaderSize>());
                if (!stored || stored->length > view->size() - used - kStoredHeaderSize) {
                    break;
                }
                if (stored->length != 0) {
                    blocks_.push_back(view->subspan(used + kStoredHeaderSize, stored->length));
                }
                used += kStoredHeaderSize + stored->length;
                ended_ = stored->last;
            }
            write_blocks(blocks_);
            if (!written_) {
                return std::exchange(written_, {});
            }
            if (used != 0) {
                input_.advance(used);
                continue;
            }
            auto lent = lend(kStoredHeaderSize);
            if (!lent) {
                return std::unexpected(DecompressError::from_io(lent.error()));
            }
            if (lent->empty()) {
                return {};
            }
            std::array<std::uint8_t, kStoredHeaderSize> header;
            const bool whole = lent->size() == header.size();
            if (whole) {
                std::ranges::copy(*lent, header.begin());
            } else {
                std::size_t got = 0;
                while (got < header.size()) {
                    auto n = input_.read(std::span(header).subspan(got));
                    if (!n) {
                        return std::unexpected(DecompressError::from_io(n.error()));
                    }
                    if (*n == 0) {
                        break;
                    }
                    got += *n;
                }
                if (got != header.size()) {  // the data ends here
                    current().input.append(std::span(header).first(got));
                    return {};
                }
            }
            const std::optional<StoredHeader> stored = read_stored_header(header);
            if (!stored) {
                if (!whole) {
                    current().input.append(header);
                    return cut(0);
                }
                return {};
            }
            if (whole) {
                input_.advance(header.size());
            }
            for (std::size_t left = stored->length; left > 0;) {
                auto piece = lend(left);
                if (!piece) {
                    return std::unexpected(DecompressError::from_io(piece.error()));
                }
                if (piece->empty()) {
                    return std::unexpected(
                        DecompressError::malformed(std::string(kDecompressUnfinished)));
                }
                write_piece(*piece);
                if (!written_) {
                    return std::exchange(written_, {});
                }
                keep_window(*piece);
                input_.advance(piece->size());
                left -= piece->size();
            }
            ended_ = stored->last;
        }
        return {};
    }

    // The last 32 KiB written: what a decoder taking over needs. Copied with memcpy, not a
    // vector's insert, whose byte loops took a fuzzer's instrumented build more than anything.
    void keep_window(std::span<const std::uint8_t> output) {
        if (output.empty()) {
            return;
        }
        if (!window_) {
            window_.emplace(2 * kInflateWindow);
        }
        if (output.size() >= kInflateWindow) {
            window_->wrote(0);
            window_->append(output.last(kInflateWindow));
            return;
        }
        // Trimmed once it would hold two windows, so that tiny pieces do not each move it.
        if (window_->size() + output.size() > window_->capacity()) {
            std::memmove(window_->data(), window_->bytes().last(kInflateWindow).data(),
                         kInflateWindow);
            window_->wrote(kInflateWindow);
        }
        window_->append(output);
    }

    std::span<const std::uint8_t> window() const {
        if (!window_) {
            return {};
        }
        return window_->bytes().last(std::min(window_->size(), kInflateWindow));
    }

    // One zlib decoder takes over from where the output stands, unless one already has or the
    // stream has ended.
    std::expected<void, DecompressError> hand_to_zlib(Mode mode) {
        if (mode_ == Mode::Segments && !ended_) {
            if (auto started = start_zlib(); !started) {
                return std::unexpected(DecompressError::from_io(started.error()));
            }
        }
        mode_ = mode;
        return {};
    }

    std::expected<void, IoError> start_zlib() {
        if (zlib_) {
            return zlib_->restart(window(), produced_);
        }
        auto inflater = Inflater::resume(window(), produced_);
        if (!inflater) {
            return std::unexpected(inflater.error());
        }
        zlib_.emplace(std::move(*inflater));
        return {};
    }

    // zlib decodes `input`, from where the output stands. At the end of an inner segment on a
    // block boundary, the segments' own output is taken again.
    std::expected<void, DecompressError> feed_zlib(std::span<const std::uint8_t> input,
                                                   Place place) {
        if (ended_) {
            return {};
        }
        // The sink takes zlib's output straight: what was gathered goes first.
        flush();
        if (!written_) {
            return std::exchange(written_, {});
        }
        if (mode_ == Mode::Segments) {
            if (auto ok = hand_to_zlib(Mode::Zlib); !ok) {
                return ok;
            }
        }
        const Inflater::Sink through = [this](std::span<const std::uint8_t> piece) {
            auto ok = sink_(piece);
            if (ok) {
                produced_ += piece.size();
                keep_window(piece);
            }
            return ok;
        };
        if (auto ok = zlib_->feed(input, cap_, through); !ok) {
            return ok;
        }
        if (zlib_->ended()) {
            ended_ = true;
        } else if (mode_ == Mode::Zlib && place == Place::Inner && zlib_->at_block_boundary()) {
            mode_ = Mode::Segments;
        }
        return {};
    }

    ByteReader& input_;
    const std::uint64_t cap_;
    const Inflater::Sink& sink_;
    const PiecesSink& pieces_;
    WorkPool& pool_;
    const std::size_t ahead_;
    std::deque<Segment> segments_;
    std::vector<std::unique_ptr<Slot>> free_;
    std::unique_ptr<Slot> current_;
    std::expected<void, DecompressError> written_;
    std::vector<std::span<const std::uint8_t>> blocks_;
    std::optional<WipedRoom> piece_;
    std::optional<WipedRoom> gathered_;
    std::optional<WipedRoom> window_;
    std::uint64_t produced_ = 0;
    std::optional<Inflater> zlib_;
    Mode mode_ = Mode::Segments;
    std::size_t min_input_ = kMinSegmentInput;
    bool ended_ = false;
};

}  // namespace

std::expected<std::uint64_t, DecompressError> inflate_in_parallel(ByteReader& input,
                                                                  std::uint64_t cap,
                                                                  const Inflater::Sink& sink,
                                                                  WorkPool& pool,
                                                                  const PiecesSink& pieces) {
    return unless_out_of_memory(
        kDecompressing, [&] { return ParallelInflate(input, cap, sink, pieces, pool).run(); });
}

}  // namespace kestrune
