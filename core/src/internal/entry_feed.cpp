#include "entry_feed.h"

namespace kestrune {

void FeedShare::give_back() noexcept {
    if (feed_ != nullptr) {
        std::exchange(feed_, nullptr)->give_back(bytes_, folder_);
    }
}

}  // namespace kestrune
