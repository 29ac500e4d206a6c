// Time and peak memory of building the archive of trees of growing size and depth: wide trees
// of small files in folders of 50, and chains of nested folders with one small file each. Each
// build runs in a forked process, so that its peak resident memory is its own; the stream is
// counted and dropped. Then the build of the 100,000-file tree at several thread counts, to be
// run under `taskset -c 0` and `taskset -c 0,1` as well.
//
//   kestrune_bench_walk_scale [--million] [--cold] [folder]
//
// The trees are made once in `folder` (default: walk-scale-data beside this program, in the
// build folder) and kept there for later runs. --million adds a tree of 980,000 files (a
// minute or more to make), which with its folders is as many entries as a restore accepts;
// --cold drops each file's cached pages before each build (the cached folders stay: without
// the right to drop the kernel's caches, only memory pressure evicts them).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive.h"
#include "counting_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void put_file(int at, const char* name, const std::string& content) {
    const int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] auto written = ::write(fd, content.data(), content.size());
        ::close(fd);
    }
}

// A small file's content, a few hundred bytes of text.
std::string content_of(std::size_t i) {
    std::string text;
    for (std::size_t line = 0; line < 8; ++line) {
        text +=
            "entrée " + std::to_string(i) + " ligne " + std::to_string(line * 7919 % 1009) + "\n";
    }
    return text;
}

// `files` small files in folders of 50, in groups of 100 folders. The marker file says the tree
// is complete.
fs::path wide_tree(const fs::path& base, std::size_t files) {
    const fs::path root = base / ("wide-" + std::to_string(files));
    if (fs::exists(root / ".done")) {
        return root / "tree";
    }
    fs::remove_all(root);
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t folder = i / 50;
        const fs::path dir = root / "tree" / ("g" + std::to_string(folder / 100)) /
                             ("d" + std::to_string(folder % 100));
        if (i % 50 == 0) {
            fs::create_directories(dir);
        }
        put_file(AT_FDCWD, (dir / ("f" + std::to_string(i % 50))).c_str(), content_of(i));
    }
    put_file(AT_FDCWD, (root / ".done").c_str(), "");
    return root / "tree";
}

// A chain of `levels` folders named "d", each with one small file.
fs::path chain(const fs::path& base, std::size_t levels) {
    const fs::path root = base / ("chain-" + std::to_string(levels));
    if (fs::exists(root / ".done")) {
        return root / "tree";
    }
    fs::create_directories(root);
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::mkdirat(at, "tree", 0755);
    for (std::size_t level = 0; level <= levels; ++level) {
        const int next = ::openat(at, level == 0 ? "tree" : "d", O_RDONLY | O_DIRECTORY);
        ::close(at);
        at = next;
        put_file(at, "f", content_of(level));
        if (level < levels) {
            ::mkdirat(at, "d", 0755);
        }
    }
    ::close(at);
    put_file(AT_FDCWD, (root / ".done").c_str(), "");
    return root / "tree";
}

// Whether any page of the open file `fd` of `size` bytes is in the page cache.
bool has_cached_pages(int fd, std::size_t size) {
    if (size == 0) {
        return false;
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    const bool cached = ::mincore(map, size, resident.data()) == 0 &&
                        std::ranges::any_of(resident, [](unsigned char r) { return r & 1; });
    ::munmap(map, size);
    return cached;
}

// Drops the cached pages of every file below `folder`, by descriptor (chains go deeper than a
// path may), and counts the files that still have some.
std::size_t drop_cached_pages(int folder) {
    const int listing = ::dup(folder);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        return 0;
    }
    std::size_t still_cached = 0;
    for (dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (entry->d_type == DT_DIR) {
            still_cached += drop_cached_pages(fd);
        } else if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 && ::fstat(fd, &st) == 0 &&
                   has_cached_pages(fd, static_cast<std::size_t>(st.st_size))) {
            ++still_cached;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return still_cached;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    std::uint64_t bytes = 0;
    bool ok = false;
};

// Builds the archive of `tree` in a child process.
Run build_in_child(const fs::path& tree, unsigned threads, bool cold) {
    if (cold) {
        const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (const std::size_t cached = drop_cached_pages(fd); cached > 0) {
            std::printf("(%zu files still cached after the drop)\n", cached);
        }
        ::close(fd);
    }
    int report[2];
    if (::pipe(report) != 0) {
        return {};
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        CountingWriter writer;
        const auto start = Clock::now();
        auto built = kestrune::build_archive(std::vector<fs::path>{tree}, writer,
                                             kestrune::BuildOptions{.threads = threads});
        Run run;
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.bytes = writer.position();
        run.ok = built.has_value();
        [[maybe_unused]] auto sent = ::write(report[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(report[1]);
    Run run;
    if (::read(report[0], &run, sizeof run) != sizeof run) {
        run = {};
    }
    ::close(report[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run.peak_kib = usage.ru_maxrss;
    return run;
}

void print(const char* label, const Run& run) {
    std::printf("%-28s %8.3f s %8.1f MiB %10.1f MiB out%s\n", label, run.seconds,
                static_cast<double>(run.peak_kib) / 1024.0,
                static_cast<double>(run.bytes) / (1 << 20), run.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    bool million = false;
    bool cold = false;
    fs::path base = fs::read_symlink("/proc/self/exe").parent_path() / "walk-scale-data";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--million") {
            million = true;
        } else if (arg == "--cold") {
            cold = true;
        } else {
            base = arg;
        }
    }
    fs::create_directories(base);
    std::printf("archive build (%s cache), trees in %s\n", cold ? "cold file" : "warm",
                base.c_str());
    std::vector<std::size_t> wide = {10000, 100000};
    if (million) {
        wide.push_back(980000);
    }
    for (std::size_t files : wide) {
        const fs::path tree = wide_tree(base, files);
        const std::string label = "wide, " + std::to_string(files) + " files";
        print(label.c_str(), build_in_child(tree, 0, cold));
    }
    for (std::size_t levels : {500, 1000, 2000, 5000}) {
        const fs::path tree = chain(base, levels);
        const std::string label = "chain, " + std::to_string(levels) + " levels";
        print(label.c_str(), build_in_child(tree, 0, cold));
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("threads on the 100,000-file tree (0: the default; %d cores to run on)\n",
                CPU_COUNT(&cpus));
    const fs::path tree = wide_tree(base, 100000);
    build_in_child(tree, 0, cold);  // the tree back in the cache
    for (unsigned threads : {0u, 1u, 2u, 4u, 8u}) {
        std::vector<Run> runs;
        for (int i = 0; i < 3; ++i) {
            runs.push_back(build_in_child(tree, threads, cold));
        }
        std::ranges::sort(runs, {}, &Run::seconds);
        const std::string label = "threads " + std::to_string(threads) + " (median of 3)";
        print(label.c_str(), runs[1]);
    }
    return 0;
}
