/*
 * Returns an entry's share of the feed's bounds: whole, or its folder part early, but never twice.
 */
#include "entry_feed.h"

namespace kestrune {

void FeedShare::give_back() noexcept {
    if (feed_ != nullptr) {
        std::exchange(feed_, nullptr)->give_back(bytes_, folder_);
    }
}

void FeedShare::give_back_folder() noexcept {
    if (feed_ != nullptr && folder_) {
        folder_ = false;
        feed_->give_back_folder();
    }
}

}  // namespace kestrune
