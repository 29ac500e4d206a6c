// Restores generated archives of growing size and prints each one's time and peak memory, with
// the ratio to the smallest of its shape: wide trees of small files in folders of 50, and
// chains of nested folders with one small file at each level. The archive bytes are made as
// the extractor reads them, so the generator itself holds one entry at a time. Each case runs
// in a child process of its own, so that its peak memory is its own; a case shorter than half a
// second runs five times and reports its median time and its highest peak. Beside each case, a
// plain loop of mkdirat/openat/write/close that makes the same tree (on as many threads as the
// extractor for the wide trees, on one for the chains): what the file system alone costs, which
// grows faster than the entries when a folder holds thousands.
//
//   kestrune_bench_restore_scale [folder] [--quick] [--files | --levels] [--no-reference]
//                                [--sizes N,N,…]
//
// The restored trees go to a temporary folder in `folder` (the system's temporary folder by
// default) and are removed after each case.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive.h"
#include "temporaries.h"
#include "work_pool.h"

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
    // Copied whole: a byte at a time, the generator's own cost grew with the depth.
    const std::size_t at = out.size();
    out.resize(at + name.size());
    std::memcpy(out.data() + at, name.data(), name.size());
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

// The small file's content, as the extractor writes it: the stored block past its 5-byte header.
constexpr std::size_t kSmallContentSize = 16;
const std::uint8_t* small_content() {
    return kSmallFile + 5;
}

bool put_small_file(int folder, const char* name) {
    const int fd =
        ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written =
        ::write(fd, small_content(), kSmallContentSize) == static_cast<ssize_t>(kSmallContentSize);
    return ::close(fd) == 0 && written;
}

int make_folder(int parent, const char* name) {
    if (::mkdirat(parent, name, 0755) != 0) {
        return -1;
    }
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The tree of `wide_tree`, made directly: its folders dealt out to as many threads as the
// extractor uses, each making its folders' files.
bool reference_wide(int root, std::uint32_t files) {
    const int top = make_folder(root, "tree");
    if (top < 0) {
        return false;
    }
    const std::uint32_t folders = (files + kFolderFiles - 1) / kFolderFiles;
    const unsigned threads = kestrune::WorkPool::resolve(0);
    std::atomic<bool> ok = true;
    auto make_share = [&](unsigned share) {
        char name[64];
        for (std::uint32_t folder = share; ok && folder < folders; folder += threads) {
            std::snprintf(name, sizeof name, "d%06u", folder);
            const int dir = make_folder(top, name);
            ok = ok && dir >= 0;
            for (std::uint32_t i = 0; ok && i < kFolderFiles && folder * kFolderFiles + i < files;
                 ++i) {
                std::snprintf(name, sizeof name, "f%02u", i);
                ok = ok && put_small_file(dir, name);
            }
            if (dir >= 0) {
                ::close(dir);
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        for (unsigned share = 0; share < threads; ++share) {
            workers.emplace_back(make_share, share);
        }
    }
    ::close(top);
    return ok;
}

// The chain of `chain`, made directly, one descriptor held at a time.
bool reference_chain(int root, std::uint32_t depth) {
    int at = ::dup(root);
    for (std::uint32_t level = 0; at >= 0 && level < depth; ++level) {
        const int next = make_folder(at, "c");
        ::close(at);
        at = next;
        if (at >= 0 && !put_small_file(at, "f")) {
            ::close(at);
            at = -1;
        }
    }
    if (at < 0) {
        return false;
    }
    ::close(at);
    return true;
}

struct Figures {
    double seconds = 0;
    double cpu_seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs `work` on a fresh temporary folder's descriptor in a child process. The figures are
// taken before the folder is removed, which on a disk mounted with discard takes minutes for a
// million files; the next case waits for it.
Figures run_case(const fs::path& folder, const std::function<bool(int)>& work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        Figures figures;
        // Removed through descriptors once done, whatever the depth.
        if (auto target = kestrune::TempDir::create_in(folder)) {
            const auto start = Clock::now();
            figures.ok = work(target->fd());
            figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            struct rusage usage {};
            ::getrusage(RUSAGE_SELF, &usage);
            figures.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
            figures.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
            [[maybe_unused]] auto n = ::write(pipe_fds[1], &figures, sizeof figures);
        }
        ::_exit(figures.ok ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    Figures figures;
    const bool got = ::read(pipe_fds[0], &figures, sizeof figures) == sizeof figures;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    figures.ok = got && figures.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

// Restores `make`'s archive into `root`.
std::function<bool(int)> restore(std::function<GeneratedArchive()> make) {
    return [make = std::move(make)](int root) {
        GeneratedArchive archive = make();
        auto restored =
            kestrune::extract_archive_into(archive, root, kestrune::kDefaultExtractLimits);
        if (!restored) {
            std::fprintf(stderr, "restore failed: %s%s\n", restored.error().text.c_str(),
                         restored.error().io.display().c_str());
        }
        return restored.has_value();
    };
}

// A case of a fraction of a second is at the mercy of one scheduling delay: those run several
// times and report their median.
std::size_t rounds_after(const Figures& first) {
    return first.ok && first.seconds < 0.5 ? 5 : 1;
}

Figures median_of(std::vector<Figures> runs) {
    Figures median;
    median.ok = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.ok; });
    auto middle = [&runs](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs) {
            values.push_back(f.*field);
        }
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    median.seconds = middle(&Figures::seconds);
    median.cpu_seconds = middle(&Figures::cpu_seconds);
    for (const Figures& f : runs) {
        median.peak_mib = std::max(median.peak_mib, f.peak_mib);
    }
    return median;
}

void print_row(const char* shape, std::uint32_t size, const Figures& f, const Figures& base,
               std::uint32_t base_size, const Figures* reference) {
    if (!f.ok) {
        std::printf("%-10s %9u  failed\n", shape, size);
        return;
    }
    // Time per unit against the smallest case of the shape: 1.00 is linear.
    const double per_unit = (f.seconds / size) / (base.seconds / base_size);
    std::printf("%-10s %9u  %8.3f s  cpu %7.3f s  peak %7.1f MiB  %5.2fx linear", shape, size,
                f.seconds, f.cpu_seconds, f.peak_mib, per_unit);
    if (reference != nullptr && reference->ok) {
        std::printf("  %5.2fx the plain loop", f.seconds / reference->seconds);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = fs::temp_directory_path();
    bool quick = false;
    bool reference = true;
    std::string_view only;
    std::vector<std::uint32_t> sizes;  // in place of the shape's own
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") {
            quick = true;
        } else if (std::string_view(argv[i]) == "--no-reference") {
            reference = false;
        } else if (std::string_view(argv[i]) == "--files" ||
                   std::string_view(argv[i]) == "--levels") {
            only = std::string_view(argv[i]).substr(2);
        } else if (std::string_view(argv[i]) == "--sizes" && i + 1 < argc) {
            for (const char* at = argv[++i]; *at != '\0';) {
                char* end = nullptr;
                sizes.push_back(static_cast<std::uint32_t>(std::strtoul(at, &end, 10)));
                at = *end == ',' ? end + 1 : end;
            }
        } else {
            folder = argv[i];
        }
    }
    std::printf(
        "restore scale (%s): time, CPU, peak RSS, time per entry or level against the "
        "smallest of its shape\n",
        folder.c_str());
    const std::vector<std::uint32_t> wide = !sizes.empty() ? sizes
                                            : quick
                                                ? std::vector<std::uint32_t>{10000, 100000}
                                                : std::vector<std::uint32_t>{10000, 100000, 980000};
    const std::vector<std::uint32_t> deep =
        !sizes.empty() ? sizes
        : quick        ? std::vector<std::uint32_t>{500, 2000}
                       : std::vector<std::uint32_t>{500, 1000, 2000, 20000};
    int failures = 0;
    Figures base;
    Figures reference_base;
    // The plain loop runs right after the restore of the same shape, so that both see the same
    // load and the same state of the disk's writeback.
    auto run_shape = [&](const char* shape, const char* plain, std::uint32_t size, bool first,
                         std::uint32_t first_size, std::function<GeneratedArchive()> make,
                         std::function<bool(int)> loop) {
        const auto work = restore(std::move(make));
        std::vector<Figures> restores;
        std::vector<Figures> loops;
        do {
            restores.push_back(run_case(folder, work));
            if (reference) {
                loops.push_back(run_case(folder, loop));
            }
        } while (restores.size() < rounds_after(restores.front()));
        const Figures f = median_of(restores);
        const Figures r = reference ? median_of(loops) : Figures{};
        if (first) {
            base = f;
            reference_base = r;
        }
        print_row(shape, size, f, base, first_size, reference ? &r : nullptr);
        if (reference) {
            print_row(plain, size, r, reference_base, first_size, nullptr);
        }
        failures += f.ok ? 0 : 1;
    };
    for (const std::uint32_t files : only == "levels" ? std::vector<std::uint32_t>{} : wide) {
        run_shape(
            "files", "files loop", files, files == wide.front(), wide.front(),
            [files] { return wide_tree(files); },
            [files](int root) { return reference_wide(root, files); });
    }
    // Work per level grows with the depth: a name holds every level above it.
    for (const std::uint32_t depth : only == "files" ? std::vector<std::uint32_t>{} : deep) {
        run_shape(
            "levels", "level loop", depth, depth == deep.front(), deep.front(),
            [depth] { return chain(depth); },
            [depth](int root) { return reference_chain(root, depth); });
    }
    return failures == 0 ? 0 : 1;
}
