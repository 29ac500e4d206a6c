// Restores generated archives of growing size and prints each one's time and peak memory, with
// the ratio to the smallest of its shape: wide trees of small files in folders of 50, and
// chains of nested folders with one small file at each level. The archive bytes are made as
// the extractor reads them, so the generator itself holds one entry at a time. Each case runs
// in a child process of its own, so that its peak memory is its own.
//
//   kestrune_bench_restore_scale [folder] [--quick] [--files | --levels]
//
// The restored trees go to a temporary folder in `folder` (the system's temporary folder by
// default) and are removed after each case.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "temporaries.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One stored DEFLATE block (final, 16 bytes): what a small file costs to decode at most.
constexpr std::uint8_t kSmallFile[] = {0x01, 0x10, 0x00, 0xEF, 0xFF, 'k', 'e', 's', 't',  'r', 'u',
                                       'n',  'e',  ' ',  's',  'm',  'a', 'l', 'l', '\n', '.'};

// An archive stream produced one entry at a time by `next`, which appends the entry's record.
class GeneratedArchive final : public kestrune::CopyingReader {
  public:
    using Next = std::function<void(std::vector<std::uint8_t>&)>;
    GeneratedArchive(std::uint32_t count, Next next) : left_(count), next_(std::move(next)) {
        kestrune::put_be<std::uint32_t>(buffer_, count);
    }

    std::expected<std::size_t, kestrune::IoError> read_source(
        std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            if (at_ == buffer_.size()) {
                if (left_ == 0) {
                    break;
                }
                buffer_.clear();
                at_ = 0;
                next_(buffer_);
                --left_;
            }
            const std::size_t n = std::min(out.size() - done, buffer_.size() - at_);
            std::memcpy(out.data() + done, buffer_.data() + at_, n);
            done += n;
            at_ += n;
        }
        return done;
    }

  private:
    std::uint32_t left_;
    Next next_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
};

void put_entry(std::vector<std::uint8_t>& out, std::string_view name, bool folder) {
    kestrune::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(folder ? 1 : 0);
    kestrune::put_be<std::uint32_t>(out, folder ? 040755 : 0100644);
    const std::size_t length = folder ? 0 : sizeof kSmallFile;
    kestrune::put_be<std::uint64_t>(out, length);
    if (!folder) {
        out.insert(out.end(), std::begin(kSmallFile), std::end(kSmallFile));
    }
}

constexpr std::uint32_t kFolderFiles = 50;

// "tree", its folders "tree/dNNNNNN", each with 50 files "fNN". The largest has 980,000 files, so
// that with its folders it stays within the restore's limit of 1,000,000 entries.
GeneratedArchive wide_tree(std::uint32_t files) {
    const std::uint32_t folders = (files + kFolderFiles - 1) / kFolderFiles;
    std::uint32_t index = 0;  // 0: the top; then per folder, its entry and its files
    return GeneratedArchive(1 + folders + files, [=](std::vector<std::uint8_t>& out) mutable {
        if (index == 0) {
            put_entry(out, "tree", true);
            ++index;
            return;
        }
        const std::uint32_t slot = index - 1;
        const std::uint32_t folder = slot / (kFolderFiles + 1);
        const std::uint32_t within = slot % (kFolderFiles + 1);
        char name[64];
        if (within == 0) {
            std::snprintf(name, sizeof name, "tree/d%06u", folder);
            put_entry(out, name, true);
        } else {
            std::snprintf(name, sizeof name, "tree/d%06u/f%02u", folder, within - 1);
            put_entry(out, name, false);
        }
        ++index;
    });
}

// "c", "c/f", "c/c", "c/c/f", …: `depth` folders, each holding one file.
GeneratedArchive chain(std::uint32_t depth) {
    std::string path;
    bool file_next = false;
    return GeneratedArchive(2 * depth, [=](std::vector<std::uint8_t>& out) mutable {
        if (!file_next) {
            path += path.empty() ? "c" : "/c";
            put_entry(out, path, true);
        } else {
            put_entry(out, path + "/f", false);
        }
        file_next = !file_next;
    });
}

struct Figures {
    double seconds = 0;
    double cpu_seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs `make`'s archive through the extractor in a child process.
Figures run_case(const fs::path& folder, const std::function<GeneratedArchive()>& make) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        GeneratedArchive archive = make();
        double seconds = -1;
        // Removed through descriptors once done, whatever the depth.
        if (auto target = kestrune::TempDir::create_in(folder)) {
            const auto start = Clock::now();
            auto restored = kestrune::extract_archive_into(archive, target->fd(),
                                                           kestrune::kDefaultExtractLimits);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!restored) {
                std::fprintf(stderr, "restore failed: %s%s\n", restored.error().text.c_str(),
                             restored.error().io.display().c_str());
                seconds = -1;
            }
        }
        [[maybe_unused]] auto n = ::write(pipe_fds[1], &seconds, sizeof seconds);
        ::_exit(seconds < 0 ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    Figures figures;
    double seconds = -1;
    const bool got = ::read(pipe_fds[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    figures.ok = got && seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    figures.seconds = seconds;
    figures.cpu_seconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    figures.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return figures;
}

void print_row(const char* shape, std::uint32_t size, const Figures& f, const Figures& base,
               std::uint32_t base_size) {
    if (!f.ok) {
        std::printf("%-6s %9u  failed\n", shape, size);
        return;
    }
    // Time per unit against the smallest case of the shape: 1.00 is linear.
    const double per_unit = (f.seconds / size) / (base.seconds / base_size);
    std::printf("%-6s %9u  %8.2f s  cpu %7.2f s  peak %7.1f MiB  %5.2fx linear\n", shape, size,
                f.seconds, f.cpu_seconds, f.peak_mib, per_unit);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = fs::temp_directory_path();
    bool quick = false;
    std::string_view only;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") {
            quick = true;
        } else if (std::string_view(argv[i]) == "--files" ||
                   std::string_view(argv[i]) == "--levels") {
            only = std::string_view(argv[i]).substr(2);
        } else {
            folder = argv[i];
        }
    }
    std::printf(
        "restore scale (%s): time, CPU, peak RSS, time per entry or level against the "
        "smallest of its shape\n",
        folder.c_str());
    const std::vector<std::uint32_t> wide = quick
                                                ? std::vector<std::uint32_t>{10000, 100000}
                                                : std::vector<std::uint32_t>{10000, 100000, 980000};
    const std::vector<std::uint32_t> deep =
        quick ? std::vector<std::uint32_t>{500, 2000}
              : std::vector<std::uint32_t>{500, 1000, 2000, 20000};
    int failures = 0;
    Figures base;
    for (const std::uint32_t files : only == "levels" ? std::vector<std::uint32_t>{} : wide) {
        const Figures f = run_case(folder, [files] { return wide_tree(files); });
        if (files == wide.front()) {
            base = f;
        }
        print_row("files", files, f, base, wide.front());
        failures += f.ok ? 0 : 1;
    }
    for (const std::uint32_t depth : only == "files" ? std::vector<std::uint32_t>{} : deep) {
        const Figures f = run_case(folder, [depth] { return chain(depth); });
        if (depth == deep.front()) {
            base = f;
        }
        // Work per level grows with the depth: a name holds every level above it.
        print_row("levels", depth, f, base, deep.front());
        failures += f.ok ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
