// Rooms for plaintext handed back wiped by one thread and taken again by another.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "decompress.h"

namespace kestrune {

// Batch rooms come back from the workers wiped and serve again: a fresh one costs the reading
// thread a page fault per page, and a long one a mapping of its own.
class RoomShelf {
  public:
    explicit RoomShelf(std::size_t most_bytes) : most_bytes_(most_bytes) {}

    // The smallest room kept that holds `capacity` bytes.
    std::optional<WipedRoom> take(std::size_t capacity) {
        std::lock_guard lock(mutex_);
        auto best = rooms_.end();
        for (auto it = rooms_.begin(); it != rooms_.end(); ++it) {
            if (it->capacity() >= capacity &&
                (best == rooms_.end() || it->capacity() < best->capacity())) {
                best = it;
            }
        }
        if (best == rooms_.end()) {
            return std::nullopt;
        }
        std::optional<WipedRoom> room(std::move(*best));
        rooms_.erase(best);
        bytes_ -= room->capacity();
        return room;
    }

    // `room` must be wiped.
    void put(WipedRoom&& room) {
        std::lock_guard lock(mutex_);
        if (bytes_ + room.capacity() <= most_bytes_) {
            bytes_ += room.capacity();
            rooms_.push_back(std::move(room));
        }
    }

  private:
    const std::size_t most_bytes_;
    std::mutex mutex_;
    std::size_t bytes_ = 0;
    std::list<WipedRoom> rooms_;  // rooms cannot be assigned
};

}  // namespace kestrune
