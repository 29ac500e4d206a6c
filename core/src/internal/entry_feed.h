// The bounded feed of entries from the walk to the builder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "archive_walk.h"

namespace kestrune {

// Entries handed from the walk, which runs on its own thread ahead of the writer, to the
// writer, in walk order. An entry counts against the bounds below from the walk's push until
// the writer is done with it: a walk that runs ahead of slow reads holds only so many entries,
// bytes of names and paths, and descriptors of the folders their files are opened from.
class EntryFeed {
  public:
    using Wait = ArchiveWalk::Wait;

    static constexpr std::size_t kEntries = 8192;
    static constexpr std::size_t kBytes = 8 << 20;  // names, paths and the entries themselves
    // Runs of files of one folder not yet opened: each holds its folder's descriptor, beside
    // the walk's kHeldFolders and the lookahead's kInAll: about 330 descriptors at most in all,
    // far below the usual limit of 1024. Fewer starve the workers on trees of small folders.
    // Files opened and waiting to be written hold no folder, so that these runs bound only
    // the work ahead of the workers, not the results behind them.
    static constexpr std::size_t kFolders = 128;
    static constexpr std::size_t kBytesPerEntry = sizeof(FedEntry);

    // Waits while the entries in flight are at a bound; an entry alone always goes.
    void push(ArchiveEntry&& entry, std::string&& source, const FolderFd& folder,
              std::size_t warnings_before) {
        const std::size_t bytes = kBytesPerEntry + entry.name.size() + source.size();
        {
            std::unique_lock lock(mutex_);
            const bool new_folder = folder && folder != last_folder_;
            room_.wait(lock, [&] { return abandoned_ || fits(bytes, new_folder); });
            if (abandoned_) {
                return;
            }
            if (new_folder) {
                last_folder_ = folder;
            }
            ++held_entries_;
            held_bytes_ += bytes;
            held_folders_ += new_folder ? 1 : 0;
            entries_.push_back({std::move(entry), std::move(source), warnings_before, folder,
                                FeedShare(this, bytes, new_folder)});
        }
        changed_.notify_one();
    }

    void finish(std::expected<void, ArchiveError> outcome) {
        {
            std::lock_guard lock(mutex_);
            outcome_ = std::move(outcome);
        }
        changed_.notify_all();
    }

    // The writer takes no more: the walk goes on to its end (its failure comes first), but
    // keeps nothing.
    void abandon() {
        std::deque<FedEntry> dropped;
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
            dropped.swap(entries_);
        }
        room_.notify_all();
    }

    // The next entry; nothing when none is ready (and `wait` is No), at the walk's end, or as
    // soon as the walk has failed.
    std::optional<FedEntry> next(Wait wait) {
        std::unique_lock lock(mutex_);
        if (wait == Wait::Yes) {
            changed_.wait(lock, [this] { return outcome_ || !entries_.empty(); });
        }
        if (entries_.empty() || (outcome_ && !*outcome_)) {
            return std::nullopt;
        }
        FedEntry entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

    // Whether an entry is ready or the walk has ended, waiting at most `most` for either.
    bool ready_within(std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, most, [this] { return outcome_ || !entries_.empty(); });
    }

    // Waits for the walk's end.
    std::expected<void, ArchiveError> outcome() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return outcome_.has_value(); });
        return *outcome_;
    }

    void give_back(std::size_t bytes, bool folder) {
        {
            std::lock_guard lock(mutex_);
            --held_entries_;
            held_bytes_ -= bytes;
            held_folders_ -= folder ? 1 : 0;
        }
        room_.notify_one();
    }

    void give_back_folder() {
        {
            std::lock_guard lock(mutex_);
            --held_folders_;
        }
        room_.notify_one();
    }

  private:
    bool fits(std::size_t bytes, bool new_folder) const {
        return held_entries_ == 0 || (held_entries_ < kEntries && held_bytes_ + bytes <= kBytes &&
                                      (!new_folder || held_folders_ < kFolders));
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // for the writer
    std::condition_variable room_;     // for the walk
    std::deque<FedEntry> entries_;
    std::optional<std::expected<void, ArchiveError>> outcome_;
    std::size_t held_entries_ = 0;
    std::size_t held_bytes_ = 0;
    std::size_t held_folders_ = 0;
    FolderFd last_folder_;
    bool abandoned_ = false;
};

}  // namespace kestrune
