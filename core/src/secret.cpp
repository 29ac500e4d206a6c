#include "secret.h"

#include <openssl/crypto.h>

namespace kestrune {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

// The frames a job leaves below its caller's may still hold bytes its functions kept there;
// wiping that stretch of stack after each job leaves none behind.
[[gnu::noinline]] void wipe_stack_below() noexcept {
    constexpr std::size_t kDepth = 256 * 1024;
    std::uint8_t area[kDepth];
    secure_wipe(area, sizeof area);
}

}  // namespace kestrune
