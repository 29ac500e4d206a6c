// Inflates one long entry of our writer (256 MiB of libraries, compressed by compress_bytes)
// with each decoder the streaming path could use, single-threaded, then with
// inflate_in_parallel and through extraction. Medians of 3; the output is discarded, except
// for extraction, which writes the file. Streams of tiny blocks come first (alone with `tiny`).
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "archive.h"
#include "compress.h"
#include "decompress.h"
#include "work_pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Caps the gathered content at 256 MiB. The content can be shorter if /usr/lib holds less.
constexpr std::size_t kContentSize = std::size_t{256} << 20;
// The slice size fed to the streaming decoders on each call.
constexpr std::size_t kPiece = 64 * 1024;

// Concatenates regular files under /usr/lib until kContentSize is reached, cutting the last file
// short. Iteration errors end the walk without a report.
std::vector<std::uint8_t> library_content() {
    std::vector<std::uint8_t> out;
    out.reserve(kContentSize);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/lib", ec);
         !ec && it != fs::recursive_directory_iterator() && out.size() < kContentSize;
         it.increment(ec)) {
        // is_regular_file follows links, so the symlink test keeps a linked file's target bytes
        // from being read a second time.
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Clamps the copy so that out never grows past kContentSize.
        const std::size_t n = std::min(bytes.size(), kContentSize - out.size());
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

// Runs the work three times and returns the middle time after sorting. For example, 1.2, 0.9 and
// 1.0 s give 1.0 s.
double median_seconds(const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[1];
}

void report(const char* what, std::size_t bytes, double seconds) {
    std::printf("%-44s %7.3f s  %8.0f MB/s\n", what, seconds, bytes / seconds / 1e6);
}

// Bits, least significant first, as DEFLATE packs them.
class Bits {
  public:
    // Appends the n low bits of value, starting a new byte whenever used_ is 0. used_ counts the
    // bits already filled in the last byte. For example, put(3, 3) on an empty buffer gives {0x03}
    // with used_ at 3.
    void put(unsigned value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (used_ == 0)
                bytes_.push_back(0);
            bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << used_);
            used_ = (used_ + 1) % 8;
        }
    }
    // An empty fixed block: its header and the end-of-block code.
    void empty_fixed(bool last) { put(last ? 3 : 2, 3), put(0, 7); }
    // Up to the next byte, then the marker's empty stored block.
    void marker() {
        // Writes three zero bits, then sets used_ to 0. The rest of the current byte stays zero,
        // and the four bytes that follow start on a byte boundary.
        put(0, 3);
        used_ = 0;
        bytes_.insert(bytes_.end(), {0x00, 0x00, 0xFF, 0xFF});
    }
    void raw(std::span<const std::uint8_t> b) {
        // Starts on a byte boundary too, leaving any partly filled byte zero-padded.
        used_ = 0;
        bytes_.insert(bytes_.end(), b.begin(), b.end());
    }
    std::size_t size() const { return bytes_.size(); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
    unsigned used_ = 0;
};

// Builds the layout that extract_archive_with_limits reads in this file. It holds a 4-byte
// big-endian count, then for each entry a 2-byte name length, the name, five fixed bytes, an
// 8-byte stream length and the stream. Entries are named f0, f1 and so on.
std::vector<std::uint8_t> archive_of(const std::vector<std::vector<std::uint8_t>>& streams) {
    std::vector<std::uint8_t> archive;
    // Writes the low `bytes` bytes of v, most significant first. For example, be(258, 2) pushes
    // 0x01, 0x02.
    const auto be = [&archive](std::uint64_t v, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            archive.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    be(streams.size(), 4);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        be(name.size(), 2);
        archive.insert(archive.end(), name.begin(), name.end());
        archive.insert(archive.end(), {0, 0, 0, 0x81, 0xa4});  // a file, 0644
        be(streams[i].size(), 8);
        archive.insert(archive.end(), streams[i].begin(), streams[i].end());
    }
    return archive;
}

// Streams of tiny blocks, each restored through extraction on 8 threads against one zlib
// decoder over the same streams.
void tiny_blocks() {
    // 32 KiB of varied bytes, the size of a full DEFLATE window.
    std::vector<std::uint8_t> history(32 * 1024);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::vector<std::uint8_t> fixed_after_stored;
    {
        Bits b;
        // The stream opens with these five bytes and the history, written on byte boundaries,
        // before the run of empty fixed blocks.
        b.raw(std::array<std::uint8_t, 5>{0x00, 0x00, 0x80, 0xFF, 0x7F});
        b.raw(history);
        // Each empty fixed block takes 10 bits, so about 1,000,000 × 8 / 10 = 800,000 blocks
        // follow the history.
        while (b.size() < history.size() + 1'000'000)
            b.empty_fixed(false);
        // Only this block carries the final flag, through put(3, 3) instead of put(2, 3).
        b.empty_fixed(true);
        fixed_after_stored = b.take();
    }
    std::vector<std::uint8_t> marker_cut;
    {
        Bits b;
        // Each group of 3000 empty blocks is 30,000 bits, exactly 3750 bytes. The marker then adds
        // a padded byte and four more, so each group takes 3755 bytes, about 10,900 groups in all.
        while (b.size() < 41'000'000) {
            for (int i = 0; i < 3000; ++i)
                b.empty_fixed(false);
            b.marker();
        }
        b.empty_fixed(true);
        marker_cut = b.take();
    }
    std::vector<std::uint8_t> one_byte_stored;
    // 4,000,000 pieces of six bytes give the 24 MB of the label. Each piece carries the low byte
    // of i as its data.
    for (std::size_t i = 0; i < 4'000'000; ++i)
        one_byte_stored.insert(one_byte_stored.end(),
                               {0x00, 0x01, 0x00, 0xFE, 0xFF, static_cast<std::uint8_t>(i)});
    one_byte_stored.insert(one_byte_stored.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
    struct Shape {
        const char* what;
        std::vector<std::vector<std::uint8_t>> streams;
    };
    // The first shape repeats the same stream 64 times, so its archive holds 64 entries.
    const Shape shapes[] = {
        {"64 x 1 MB of empty fixed blocks", std::vector(64, fixed_after_stored)},
        {"41 MB of marker-cut empty fixed blocks", {marker_cut}},
        {"24 MB of one-byte stored blocks", {one_byte_stored}},
    };
    const fs::path dest = fs::temp_directory_path() / "kestrune-inflate-bench-tiny";
    for (const Shape& shape : shapes) {
        // A cap of 2^40 bytes never binds here. Any decoding failure aborts the whole run.
        const double one = median_seconds([&] {
            for (const auto& stream : shape.streams)
                if (!kestrune::decompress_bytes_capped(stream, std::uint64_t{1} << 40))
                    std::abort();
        });
        const auto archive = archive_of(shape.streams);
        const double extraction = median_seconds([&] {
            // The destination is cleared before each run, so every run writes the files anew.
            fs::remove_all(dest);
            kestrune::SpanReader reader(archive);
            auto done = kestrune::extract_archive_with_limits(reader, dest,
                                                              kestrune::kDefaultExtractLimits, 8);
            if (!done) {
                std::fprintf(stderr, "%s: %s\n", shape.what,
                             (done.error().io.message + done.error().text).c_str());
                std::abort();
            }
        });
        // A ratio above 1 means extraction on 8 threads took longer than one zlib decoder.
        std::printf("%-40s zlib %7.3f s  extraction (8 threads) %7.3f s  %.2f x\n", shape.what, one,
                    extraction, extraction / one);
    }
    fs::remove_all(dest);
}

}  // namespace

// The tiny-block shapes always run. The argument "tiny" stops the run after them.
int main(int argc, char** argv) {
    tiny_blocks();
    if (argc > 1 && std::string(argv[1]) == "tiny")
        return 0;
    const auto content = library_content();
    // value() throws if compression fails, ending the program.
    const auto stream = kestrune::compress_bytes(content).value();
    std::printf("content %zu bytes, compressed %zu bytes (numbers are noisy: shared machine)\n",
                content.size(), stream.size());
    // A sink that accepts every output span and drops it, so only decoding is measured.
    const auto discard = [](std::span<const std::uint8_t>) {
        return std::expected<void, kestrune::IoError>{};
    };

    report("zlib, streaming (64 KiB pieces)", content.size(), median_seconds([&] {
               auto inflater = kestrune::Inflater::create().value();
               // The last slice is shortened by std::min. The return value of feed is dropped, and
               // the final check on produced() takes its place.
               for (std::size_t at = 0; at < stream.size(); at += kPiece) {
                   (void)inflater.feed(
                       std::span(stream).subspan(at, std::min(kPiece, stream.size() - at)),
                       content.size(), discard);
               }
               if (inflater.produced() != content.size())
                   std::abort();
           }));

    // The output buffer is allocated once, outside the timed lambda. libdeflate needs room for the
    // whole output at once.
    std::vector<std::uint8_t> whole(content.size());
    report("libdeflate, whole buffer (not streaming)", content.size(), median_seconds([&] {
               libdeflate_decompressor* d = libdeflate_alloc_decompressor();
               std::size_t n = 0;
               if (libdeflate_deflate_decompress(d, stream.data(), stream.size(), whole.data(),
                                                 whole.size(), &n) != LIBDEFLATE_SUCCESS ||
                   n != content.size())
                   std::abort();
               libdeflate_free_decompressor(d);
           }));

    report("ISA-L, streaming (64 KiB pieces)", content.size(), median_seconds([&] {
               inflate_state state;
               isal_inflate_init(&state);
               // Selects raw DEFLATE with no wrapper, matching what compress_bytes produced here.
               state.crc_flag = ISAL_DEFLATE;
               std::vector<std::uint8_t> out(kPiece);
               std::size_t produced = 0;
               for (std::size_t at = 0; at < stream.size(); at += kPiece) {
                   state.next_in = const_cast<std::uint8_t*>(stream.data() + at);
                   state.avail_in =
                       static_cast<std::uint32_t>(std::min(kPiece, stream.size() - at));
                   // Keeps draining while a call fills the whole output buffer. A call that leaves
                   // room means this slice's input is used up, so the next slice follows.
                   do {
                       state.next_out = out.data();
                       state.avail_out = static_cast<std::uint32_t>(out.size());
                       if (isal_inflate(&state) != ISAL_DECOMP_OK)
                           std::abort();
                       produced += out.size() - state.avail_out;
                   } while (state.avail_out == 0);
               }
               if (produced != content.size())
                   std::abort();
           }));

    for (unsigned threads : {1u, 4u, 8u}) {
        // The pool is built outside the timed lambda, so thread start-up is not counted.
        kestrune::WorkPool pool(threads);
        const std::string label = "inflate_in_parallel, " + std::to_string(threads) + " threads";
        report(label.c_str(), content.size(), median_seconds([&] {
                   kestrune::SpanReader input(stream);
                   auto produced =
                       kestrune::inflate_in_parallel(input, content.size(), discard, pool);
                   if (!produced || *produced != content.size())
                       std::abort();
               }));
    }

    // Entries read whole: libdeflate alone, then behind the walk that checks zlib's rules.
    {
        std::vector<kestrune::SecretBytes> blocks;
        // Cuts the content into kCompressBlockSize pieces and compresses each one on its own, so
        // each decodes with no history.
        for (std::size_t at = 0; at < content.size(); at += kestrune::kCompressBlockSize) {
            blocks.push_back(kestrune::compress_whole(
                                 std::span(content).subspan(at, kestrune::kCompressBlockSize))
                                 .value());
        }
        // One output buffer of the block size serves every block, which requires each block to
        // inflate within it.
        std::vector<std::uint8_t> out(kestrune::kCompressBlockSize);
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        // One decompressor is reused across all blocks, and the byte count it returns is not
        // checked.
        report("libdeflate, 1 MiB entries", content.size(), median_seconds([&] {
                   for (const auto& block : blocks) {
                       std::size_t n = 0;
                       if (libdeflate_deflate_decompress(d, block.data(), block.size(), out.data(),
                                                         out.size(), &n) != LIBDEFLATE_SUCCESS)
                           std::abort();
                   }
               }));
        libdeflate_free_decompressor(d);
        report("inflate_whole_fast, 1 MiB entries", content.size(), median_seconds([&] {
                   for (const auto& block : blocks) {
                       if (!kestrune::inflate_whole_fast(block, out))
                           std::abort();
                   }
               }));
    }

    // Streams of many markers: 512 KiB of 5-byte empty stored blocks, and our writer's blocks
    // mixed with such runs and with stored blocks full of false markers. One zlib decoder
    // against the parallel inflater on 8 threads.
    {
        std::vector<std::uint8_t> empties;
        // 524,288 / 5 gives 104,857 empty blocks, 524,285 bytes before the final block.
        for (std::size_t i = 0; i < 512 * 1024 / 5; ++i)
            empties.insert(empties.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
        empties.insert(empties.end(), kestrune::kFinalEmptyBlock.begin(),
                       kestrune::kFinalEmptyBlock.end());
        std::vector<std::uint8_t> mixed;
        std::vector<std::uint8_t> false_markers(65535);
        // Fills the bytes in the repeating pattern 00 00 FF FF.
        for (std::size_t i = 0; i < false_markers.size(); ++i)
            false_markers[i] = (i % 4) < 2 ? 0x00 : 0xFF;
        // Each of the 64 rounds adds one compressed block and 2000 five-byte blocks (10,000
        // bytes). It then adds the five bytes written just before false_markers and the 65,535
        // bytes themselves.
        for (std::size_t at = 0; at < 64 * kestrune::kCompressBlockSize;
             at += kestrune::kCompressBlockSize) {
            auto block = kestrune::compress_block(
                             std::span(content).subspan(at, kestrune::kCompressBlockSize))
                             .value();
            mixed.insert(mixed.end(), block.begin(), block.end());
            for (int i = 0; i < 2000; ++i)
                mixed.insert(mixed.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
            mixed.insert(mixed.end(), {0x00, 0xFF, 0xFF, 0x00, 0x00});
            mixed.insert(mixed.end(), false_markers.begin(), false_markers.end());
        }
        mixed.insert(mixed.end(), kestrune::kFinalEmptyBlock.begin(),
                     kestrune::kFinalEmptyBlock.end());
        // A single pool of 8 threads serves both streams.
        kestrune::WorkPool pool(8);
        for (const auto& [label, marked] :
             {std::pair{"empty stored blocks", &empties}, std::pair{"mixed", &mixed}}) {
            const auto& s = *marked;
            const std::string zlib_label = std::string(label) + ", one zlib decoder";
            const double one = median_seconds([&] {
                if (!kestrune::decompress_bytes_capped(s, std::uint64_t{1} << 40))
                    std::abort();
            });
            std::printf("%-44s %7.4f s  (%zu bytes in)\n", zlib_label.c_str(), one, s.size());
            const std::string parallel_label = std::string(label) + ", inflate_in_parallel 8";
            const double parallel = median_seconds([&] {
                kestrune::SpanReader input(s);
                // Here 2^40 is passed as the expected size and only success is checked, unlike the
                // earlier runs, which compare against content.size().
                auto produced =
                    kestrune::inflate_in_parallel(input, std::uint64_t{1} << 40, discard, pool);
                if (!produced)
                    std::abort();
            });
            std::printf("%-44s %7.4f s  (%.2f x one decoder)\n", parallel_label.c_str(), parallel,
                        parallel / one);
        }
    }

    // One entry through extraction, written to a file beside the system's temporary folder.
    std::vector<std::uint8_t> archive{0, 0, 0, 1, 0, 3, 'b', 'i', 'g', 0, 0, 0, 0x81, 0xa4};
    // Appends the stream's length as 8 big-endian bytes after the fixed header, one entry named
    // "big", in the layout archive_of uses.
    for (int shift = 56; shift >= 0; shift -= 8)
        archive.push_back(static_cast<std::uint8_t>(stream.size() >> shift));
    archive.insert(archive.end(), stream.begin(), stream.end());
    const fs::path dest = fs::temp_directory_path() / "kestrune-inflate-bench";
    for (unsigned threads : {1u, 8u}) {
        const std::string label = "extraction to a file, " + std::to_string(threads) + " threads";
        report(label.c_str(), content.size(), median_seconds([&] {
                   // Removes the earlier output before each run, so each extraction creates the
                   // file afresh.
                   fs::remove_all(dest);
                   kestrune::SpanReader reader(archive);
                   if (!kestrune::extract_archive_with_limits(
                           reader, dest, kestrune::kDefaultExtractLimits, threads))
                       std::abort();
               }));
    }
    fs::remove_all(dest);
    return 0;
}
