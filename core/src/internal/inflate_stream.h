// One zlib raw-inflate stream whose memory is wiped when freed: the compressor walks its own
// output with it, and the streaming decoder decodes with it.
#pragma once

#include <zlib.h>

namespace kestrune {

struct InflateStream {
    z_stream strm{};
    bool ready = false;
    InflateStream();
    ~InflateStream();
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
};

}  // namespace kestrune
