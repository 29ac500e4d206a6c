// Throughput and peak memory of the two pipelines on three corpora made in a temporary folder
// (real files from /usr/share/doc and /usr/include, one 1 GiB compressible file, one 512 MiB
// random file), beside single-thread libdeflate level-6 compression and single-thread zlib
// inflate on the same bytes. A 4 GiB compressible file checks that memory stays bounded.
//
// Each pipeline run is a fresh process (this program re-executed), so its peak resident memory
// is its own.
#include <libdeflate.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "counting_writer.h"
#include "pipeline.h"

// The environment that posix_spawn hands to each child, so the re-executed program sees the same
// variables as this one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;
// Every child uses the same password, so a decrypting child can open the container that the
// encrypting child wrote.
const char* const kPassword = "banc d'essai du chiffrement 2024";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The entry point when the program is re-executed. argv[1] picks the mode: --build THREADS INPUT…,
// --encrypt CONTAINER INPUT…, or otherwise decryption of CONTAINER into FOLDER. On success it
// prints "seconds peak_kib" for run_child to parse; on failure it writes to stderr and returns 1.
int child_main(int argc, char** argv) {
    const kestrune::SecretString password(kPassword);
    // The callback always returns true, so progress reports never cancel the operation.
    auto keep_going = [](const kestrune::ProgressUpdate&) { return true; };
    const auto start = Clock::now();
    if (std::strcmp(argv[1], "--build") == 0) {
        // --build THREADS INPUT...: the archive alone, written nowhere.
        std::vector<fs::path> inputs(argv + 3, argv + argc);
        CountingWriter sink;
        auto result = kestrune::build_archive(
            inputs, sink,
            kestrune::BuildOptions{.threads = static_cast<unsigned>(std::atoi(argv[2]))});
        if (!result) {
            std::fprintf(stderr, "build failed (kind %d)\n", static_cast<int>(result.error().kind));
            return 1;
        }
        // The byte count is the sink's final position, that is, the archive's full length.
        std::fprintf(stderr, "%u entries, %llu bytes\n", result->entry_count,
                     static_cast<unsigned long long>(sink.position()));
    } else if (std::strcmp(argv[1], "--encrypt") == 0) {
        std::vector<fs::path> inputs(argv + 3, argv + argc);
        auto result = kestrune::encrypt_paths_with_progress(
            inputs, argv[2], password, kestrune::DEFAULT_KDF_PARAMS, keep_going);
        if (!result) {
            std::fprintf(stderr, "encryption failed (kind %d)\n",
                         static_cast<int>(result.error().kind));
            return 1;
        }
    } else {
        // run_child passes the container as argv[2] and the destination folder as argv[3].
        auto result =
            kestrune::decrypt_to_dir_with_progress(argv[2], argv[3], password, keep_going);
        if (!result) {
            std::fprintf(stderr, "decryption failed (kind %d)\n",
                         static_cast<int>(result.error().kind));
            return 1;
        }
    }
    const double elapsed = seconds_since(start);
    // The process's own high-water mark; wait4's figure may carry the spawning parent's.
    std::ifstream status("/proc/self/status");
    double peak_kib = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            peak_kib = std::stod(line.substr(6));
    }
    // This is the only output on stdout, and run_child reads it with "%lf %lf".
    std::printf("%.6f %.0f\n", elapsed, peak_kib);
    return 0;
}

// ok stays false in the default Run that run_child returns when spawning or reading fails.
struct Run {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs this program again with `args`; its time comes back on its standard output.
Run run_child(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed, so
    // that only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    // /proc/self/exe resolves to the running binary, so the child is this same program however it
    // was started.
    std::string self = fs::read_symlink("/proc/self/exe");
    argv.push_back(self.data());
    // posix_spawn wants mutable char pointers, so the arguments are copied into strings that
    // outlive the call.
    std::vector<std::string> copies = args;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return {};
    }
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run run;
    // Figures are parsed only after a clean exit with status 0; anything else leaves seconds and
    // peak at 0 with ok false.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (run.ok) {
        double peak_kib = 0;
        std::sscanf(text.c_str(), "%lf %lf", &run.seconds, &peak_kib);
        run.peak_mib = peak_kib / 1024.0;
    }
    return run;
}

struct Reference {
    std::uint64_t bytes = 0;
    double deflate_seconds = 0;
    double inflate_seconds = 0;
};

// Single-thread libdeflate level 6 over each file (in 8 MiB slices for large ones), then
// single-thread zlib inflate of what it produced.
Reference measure_reference(const std::vector<fs::path>& files) {
    Reference ref;
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    // Each slice's raw deflate stream is stored with its original size, and all of them stay in
    // memory until the inflate pass, so memory grows with the total compressed size.
    std::vector<std::pair<std::vector<std::uint8_t>, std::size_t>> compressed;
    std::vector<std::uint8_t> slice(8 * kMiB);
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (;;) {
            in.read(reinterpret_cast<char*>(slice.data()),
                    static_cast<std::streamsize>(slice.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0)
                break;
            // Sizing out to the compress bound gives the compressor room for any input of n bytes;
            // the vector is then cut to the length actually produced.
            std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, n));
            const auto start = Clock::now();
            out.resize(
                libdeflate_deflate_compress(compressor, slice.data(), n, out.data(), out.size()));
            // Only the compress call is timed; reading the file and allocating the output are not.
            ref.deflate_seconds += seconds_since(start);
            ref.bytes += n;
            compressed.emplace_back(std::move(out), n);
            // A short read means end of file. A file whose size is an exact multiple of 8 MiB ends
            // instead through the n == 0 check on the next pass.
            if (n < slice.size())
                break;
        }
    }
    libdeflate_free_compressor(compressor);
    // 8 MiB is enough because each stream decodes to at most one slice.
    std::vector<std::uint8_t> inflated(8 * kMiB);
    for (auto& [stream, size] : compressed) {
        z_stream strm{};
        // A negative window-bits value selects raw deflate with no zlib header, which matches
        // libdeflate_deflate_compress's output.
        inflateInit2(&strm, -MAX_WBITS);
        strm.next_in = stream.data();
        strm.avail_in = static_cast<uInt>(stream.size());
        strm.next_out = inflated.data();
        strm.avail_out = static_cast<uInt>(inflated.size());
        const auto start = Clock::now();
        // A single call with Z_FINISH, since the whole stream and enough output space are already
        // in place.
        inflate(&strm, Z_FINISH);
        ref.inflate_seconds += seconds_since(start);
        inflateEnd(&strm);
    }
    return ref;
}

// A root that is itself a regular file, without following symlinks, is taken as is; other roots
// are walked recursively, keeping regular files that are not symlinks.
std::vector<fs::path> files_under(const std::vector<fs::path>& roots) {
    std::vector<fs::path> files;
    for (const fs::path& root : roots) {
        if (fs::is_regular_file(fs::symlink_status(root))) {
            files.push_back(root);
            continue;
        }
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file() && !it->is_symlink())
                files.push_back(it->path());
        }
    }
    return files;
}

// Text-like bytes with long-range variety: lines drawn from real headers, shuffled.
void write_compressible(const fs::path& path, std::uint64_t size,
                        const std::vector<fs::path>& sources) {
    // Collects at most 400000 lines across the sources, and stops opening further sources once
    // that count is reached.
    std::vector<std::string> lines;
    for (const fs::path& source : sources) {
        std::ifstream in(source);
        for (std::string line; std::getline(in, line) && lines.size() < 400000;)
            lines.push_back(line + "\n");
        if (lines.size() >= 400000)
            break;
    }
    // Fixed seeds (42 here, 7 in write_random) produce the same bytes on every run.
    std::mt19937_64 rng(42);
    std::ofstream out(path, std::ios::binary);
    std::string buffer;
    std::uint64_t written = 0;
    while (written < size) {
        buffer.clear();
        // Each write is at least 4 MiB of randomly chosen lines; the last one is cut so that
        // exactly size bytes are written.
        while (buffer.size() < 4 * kMiB)
            buffer += lines[rng() % lines.size()];
        const auto n = std::min<std::uint64_t>(buffer.size(), size - written);
        out.write(buffer.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

void write_random(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 rng(7);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> buffer(kMiB / 8);
    // Writes whole MiB blocks, which matches the sizes main passes in, all multiples of kMiB.
    for (std::uint64_t written = 0; written < size; written += kMiB) {
        for (auto& w : buffer)
            w = rng();
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(kMiB));
    }
}

// Each source is copied under into at its path without the leading root, so /usr/include lands at
// into/usr/include. Copy errors are reported and skipped, and the return value is the byte total
// of the regular files copied.
std::uint64_t copy_tree(const std::vector<fs::path>& sources, const fs::path& into) {
    fs::create_directories(into);
    for (const fs::path& source : sources) {
        std::error_code ec;
        const fs::path target = into / source.relative_path();
        fs::create_directories(target.parent_path(), ec);
        // copy_symlinks copies links as links rather than their targets, and files_under later
        // leaves them out.
        fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            std::fprintf(stderr, "copy of %s: %s\n", source.c_str(), ec.message().c_str());
        }
    }
    std::uint64_t total = 0;
    for (const fs::path& f : files_under({into}))
        total += fs::file_size(f);
    return total;
}

// Cleared by any failed run; main turns it into the exit status.
bool all_ok = true;

// Encrypts and then decrypts in separate child processes, removes the container and the restored
// tree, and then prints throughput in MB of 1e6 bytes; with_reference adds the single-thread
// compression comparison.
void bench_corpus(const char* label, const std::vector<fs::path>& inputs, const fs::path& work,
                  bool with_reference) {
    const fs::path container = work / "bench.enc";
    const fs::path restored = work / "restored";
    std::vector<std::string> encrypt_args{"--encrypt", container.string()};
    for (const auto& input : inputs)
        encrypt_args.push_back(input.string());
    std::uint64_t bytes = 0;
    for (const fs::path& f : files_under(inputs))
        bytes += fs::file_size(f);
    const Run enc = run_child(encrypt_args);
    // Decryption runs even if encryption failed; both outcomes are reported together below.
    const Run dec = run_child({"--decrypt", container.string(), restored.string()});
    std::error_code ec;
    // The error_code forms do not throw when the container or the restored tree is missing.
    const std::uint64_t container_size = fs::file_size(container, ec);
    fs::remove(container, ec);
    fs::remove_all(restored, ec);
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("\n%s: %.1f MB of input, container %.1f MB\n", label, mb,
                static_cast<double>(container_size) / 1e6);
    if (!enc.ok || !dec.ok) {
        std::printf("  run failed (encryption %s, decryption %s)\n", enc.ok ? "ok" : "failed",
                    dec.ok ? "ok" : "failed");
        all_ok = false;
        return;
    }
    std::printf("  encrypt_paths_with_progress   %8.1f MB/s  (%.2f s)  peak RSS %6.1f MiB\n",
                mb / enc.seconds, enc.seconds, enc.peak_mib);
    std::printf("  decrypt_to_dir_with_progress  %8.1f MB/s  (%.2f s)  peak RSS %6.1f MiB\n",
                mb / dec.seconds, dec.seconds, dec.peak_mib);
    if (with_reference) {
        const Reference ref = measure_reference(files_under(inputs));
        const double deflate_speed = mb / ref.deflate_seconds;
        const double inflate_speed = mb / ref.inflate_seconds;
        std::printf("  libdeflate level 6, 1 thread  %8.1f MB/s\n", deflate_speed);
        std::printf("  zlib inflate, 1 thread        %8.1f MB/s\n", inflate_speed);
        // A ratio above 1 means the pipeline beats the single-thread reference: 400 MB/s against
        // 100 MB/s prints 4.00x.
        std::printf("  ratio encryption / compression %.2fx, decryption / inflate %.2fx\n",
                    (mb / enc.seconds) / deflate_speed, (mb / dec.seconds) / inflate_speed);
    }
    std::printf("  peak RSS under 256 MiB: %s\n",
                enc.peak_mib < 256 && dec.peak_mib < 256 ? "yes" : "NO");
}

}  // namespace

// Child modes are dispatched before anything else, so re-executed children make no temporary
// folder and print no header.
int main(int argc, char** argv) {
    if (argc >= 3 &&
        (std::strcmp(argv[1], "--encrypt") == 0 || std::strcmp(argv[1], "--decrypt") == 0 ||
         std::strcmp(argv[1], "--build") == 0)) {
        return child_main(argc, argv);
    }
    // Line buffering sends each report line out as soon as it is complete, even when stdout is a
    // file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string pattern = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    // mkdtemp fills in the pattern through data(), so pattern then names the created folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path base = pattern;
    constexpr kestrune::KdfParams kdf = kestrune::DEFAULT_KDF_PARAMS;
    std::printf("kestrune_bench_pipeline: %u hardware threads, Argon2id %u KiB / %u / %u\n",
                std::thread::hardware_concurrency(), kdf.m_cost_kib, kdf.t_cost,
                unsigned{kdf.parallelism});

    const std::vector<fs::path> real_roots{"/usr/share/doc", "/usr/include"};
    const fs::path tree = base / "tree";
    // The trees are copied into the temporary folder, so the benchmark reads from there.
    copy_tree(real_roots, tree);
    bench_corpus("tree of real files", {tree}, base, true);

    const fs::path compressible = base / "compressible.bin";
    write_compressible(compressible, 1024 * kMiB, files_under({"/usr/include"}));
    bench_corpus("1 GiB compressible file", {compressible}, base, true);
    fs::remove(compressible);

    const fs::path random = base / "random.bin";
    write_random(random, 512 * kMiB);
    bench_corpus("512 MiB random file", {random}, base, true);
    fs::remove(random);

    const fs::path huge = base / "huge.bin";
    write_compressible(huge, 4096 * kMiB, files_under({"/usr/include"}));
    // This case skips the reference pass, which would keep every compressed slice of the 4 GiB in
    // memory at once.
    bench_corpus("4 GiB compressible file (memory bound)", {huge}, base, false);

    std::error_code ec;
    // Also removes huge.bin and the copied tree, which are still inside base.
    fs::remove_all(base, ec);
    return all_ok ? 0 : 1;
}
