#include "inflate_segments.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <new>

#include "secret.h"

namespace kestrune {

namespace {

// Past its first pages, a wiped room goes back to the system: a shelved slot holds little.
void give_back_pages(WipedRoom& room) noexcept {
    constexpr std::uintptr_t kKept = 64 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(room.data());
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (start + kKept + page - 1) / page * page;
    const std::uintptr_t to = (start + room.capacity()) / page * page;
    if (to > from) {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

}  // namespace

void release_decoder_pages() noexcept {
    SlotShelf::instance().release_pages();
}

SlotShelf& SlotShelf::instance() {
    static SlotShelf shelf;
    return shelf;
}

std::unique_ptr<Slot> SlotShelf::take() {
    std::lock_guard lock(mutex_);
    return count_ == 0 ? nullptr : std::move(slots_[--count_]);
}

void SlotShelf::put(std::unique_ptr<Slot> slot) noexcept {
    if (!slot) {
        return;
    }
    // The pages stay: the next long entry of a tree follows within microseconds, and giving
    // them back made it fault them in again, after a TLB flush on every core of the pool.
    slot->input.wipe();
    slot->output.wipe();
    if (slot->state) {
        wipe_isal_state(*slot->state);
    }
    std::lock_guard lock(mutex_);
    if (count_ < slots_.size()) {
        slots_[count_++] = std::move(slot);
    }
}

void SlotShelf::release_pages() noexcept {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) {
        give_back_pages(slots_[i]->input);
        give_back_pages(slots_[i]->output);
    }
}

// Looks at 8 bytes at a time for the marker's 0xFF bytes, which compressed and random data hold
// once in 256 bytes: several times faster than memmem there.
std::size_t find_marker_end(std::span<const std::uint8_t> bytes) {
    static_assert(kBlockEndMarker[2] == 0xFF && kBlockEndMarker[3] == 0xFF);
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    const auto marker_at = [p, n](std::size_t j) {
        return j + 4 <= n && std::memcmp(p + j, kBlockEndMarker.data(), 4) == 0;
    };
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    // `t`: where the marker's third byte would be.
    std::size_t t = 2;
    for (; t + 8 <= n; t += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + t, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = std::byteswap(word);
        }
        // A high bit for each byte 0xFF (and maybe a few more just above one: checked below).
        for (std::uint64_t ff = (~word - kOnes) & word & kHighs; ff != 0; ff &= ff - 1) {
            const std::size_t j = t + static_cast<std::size_t>(std::countr_zero(ff)) / 8 - 2;
            if (marker_at(j)) {
                return j + 4;
            }
        }
    }
    for (; t + 2 <= n; ++t) {
        if (marker_at(t - 2)) {
            return t + 2;
        }
    }
    return 0;
}

bool decode_segment(Slot& slot, Place place) {
    using deflate::BlockWalk;
    slot.output.wrote(0);
    const BlockWalk expected = place == Place::Last ? BlockWalk::End : BlockWalk::Boundary;
    const BlockWalk stored = deflate::walk_stored_blocks(slot.input.bytes(), slot.codes);
    slot.stored = stored != BlockWalk::Other;
    if (slot.stored) {
        return stored == expected;
    }
    if (!slot.state) {
        slot.state = make_isal_state();
        if (!slot.state) {
            return false;
        }
    }
    std::size_t produced = 0;
    const BlockWalk walk =
        isal_blocks(slot.input.bytes(), slot.output.room(), slot.codes, *slot.state, produced);
    slot.output.wrote(produced);
    return walk == expected;
}

}  // namespace kestrune
