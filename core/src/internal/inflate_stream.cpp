/*
 * Sets up a raw-deflate zlib inflater (negative window bits, so no zlib header) whose allocator
 * stores each block's size just before it, so the free hook can wipe exactly those bytes before
 * releasing them.
 */
#include "inflate_stream.h"

#include <cstddef>
#include <cstdlib>

#include "secret.h"

namespace kestrune {

namespace {

// zlib's window holds the latest output: every block it allocates is wiped when freed.
void* wiped_alloc(void*, uInt items, uInt size) {
    const std::size_t bytes = std::size_t{items} * size;
    // One max_align_t ahead of the returned address keeps it aligned for any type and holds the
    // byte count.
    auto* block = static_cast<std::max_align_t*>(std::malloc(bytes + sizeof(std::max_align_t)));
    if (block == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<std::size_t*>(block) = bytes;
    return block + 1;
}

void wiped_free(void*, void* address) {
    if (address != nullptr) {
        auto* block = static_cast<std::max_align_t*>(address) - 1;
        secure_wipe(address, *reinterpret_cast<std::size_t*>(block));
        std::free(block);
    }
}

}  // namespace

InflateStream::InflateStream() {
    strm.zalloc = wiped_alloc;
    strm.zfree = wiped_free;
    ready = inflateInit2(&strm, -MAX_WBITS) == Z_OK;
}

InflateStream::~InflateStream() {
    if (ready) {
        inflateEnd(&strm);
    }
}

}  // namespace kestrune
