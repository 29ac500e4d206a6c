// Median time of one password assessment by length, with the slowest shape and the heap it
// used, and the same for the reference implementation (python3-zxcvbn) on the short lengths,
// over the same passwords.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "password_policy.h"

namespace {

// Heap in use and its peak, counted by the replaced global allocation functions below.
std::atomic<std::size_t> g_heap_now{0};
// measure() resets this to the current heap level before each assessment, and operator new only
// ever raises it, so afterwards it holds the highest level reached since that reset.
std::atomic<std::size_t> g_heap_peak{0};

// A labelled test password; name is a string literal, printed as is in the slowest-shape column.
struct Shape {
    const char* name;
    std::string password;
};

// Several shapes per length: the cost depends on what the matchers find. The last ones are
// the worst known: every l33t symbol, few letters (squares everywhere), a year after year.
std::vector<Shape> shapes(std::size_t length) {
    // Repeats unit until there are at least length characters, then cuts to exactly length:
    // "qwertyuiop" at length 8 gives "qwertyui", and "abc\n" at length 8 gives "abc\nabc\n".
    auto fill = [length](std::string_view unit) {
        std::string s;
        while (s.size() < length) {
            s += unit;
        }
        s.resize(length);
        return s;
    };
    // Seeded from the length, so each length gets its own repeatable sequence and main can rebuild
    // the same passwords for the reference run.
    std::uint64_t x = 0x2545F4914F6CDD1Dull + length;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::string random;
    std::string two_letters;
    for (std::size_t k = 0; k < length; ++k) {
        // 33 + next() % 94 spans printable ASCII from '!' (33) to '~' (126); each pass draws twice
        // from the sequence, once for random and once for two_letters.
        random.push_back(static_cast<char>(33 + next() % 94));
        two_letters.push_back(next() % 2 == 0 ? 'a' : 'b');
    }
    std::string years;
    // Appends four-digit years from 1000 up to 2050, then starts again at 1000; at length 10,
    // "100010011002" is cut to "1000100110".
    for (int y = 1000; years.size() < length; y = y == 2050 ? 1000 : y + 1) {
        years += std::to_string(y);
    }
    years.resize(length);
    // The order here is the order in which main prints the shapes and writes them to the
    // reference's input.
    return {{"random", random},
            {"a repeated", fill("a")},
            {"words repeated", fill("correcthorsebatterystaple")},
            {"keyboard row", fill("qwertyuiop")},
            {"word, digits, symbol", fill("P@ssw0rd1990!")},
            {"dates", fill("11/12/1990")},
            {"l33t symbols", fill("4@8({[<369!|170$5+7%2")},
            {"two letters", two_letters},
            {"years", years},
            {"lines", fill("abc\n")}};
}

// Takes the vector by value, so the caller's order is kept; for an even count it returns the upper
// middle value, so the ten shape medians give the sixth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Timing {
    double median_ms;
    std::size_t peak_heap;  // bytes above what was in use before the call
};

// Returns the median wall time over runs calls and the largest heap rise seen in any single call.
Timing measure(const std::string& password, int runs) {
    std::vector<double> times;
    times.reserve(runs);
    std::size_t peak = 0;
    for (int r = 0; r < runs; ++r) {
        const std::size_t before = g_heap_now.load();
        // Resetting the peak to the current level makes the peak read after the call relative to
        // this call's start, not the program's whole history.
        g_heap_peak.store(before);
        const auto start = std::chrono::steady_clock::now();
        const auto a = kestrune::assess_password(password);
        const auto end = std::chrono::steady_clock::now();
        peak = std::max(peak, g_heap_peak.load() - before);
        // Using the result keeps the assessment from being optimised away, and any score above 4
        // stops the benchmark.
        if (a.score > 4) {
            std::abort();
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return {median(times), peak};
}

}  // namespace

// Counts malloc_usable_size rather than size, so the figures are the allocator's real block sizes;
// a request for 0 bytes is raised to 1 so a distinct non-null pointer comes back.
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    // fetch_add returns the total before the addition, so adding the size again gives the level
    // after this allocation.
    const std::size_t now = g_heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_heap_peak.load();
    // On failure compare_exchange_weak reloads peak, so the loop ends once the stored peak is at
    // least now, whichever thread raised it.
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
// Subtracts the same usable size that operator new added, which keeps g_heap_now balanced; null is
// ignored.
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        g_heap_now.fetch_sub(malloc_usable_size(p));
        std::free(p);
    }
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
// The sized and array forms all forward here, so every deallocation goes through the counter.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

int main() {
    const std::vector<std::size_t> lengths{8, 16, 32, 64, 1000, 10000};
    const std::vector<std::size_t> oracle_lengths{8, 16, 32, 64};
    kestrune::assess_password("warm-up");  // first use pays for page faults of the data

    std::printf(
        "password assessment: median of the shapes' medians, the slowest shape, and\n"
        "the largest heap one assessment used (bytes, and bytes per character)\n");
    std::printf("%8s %10s %10s  %-22s %12s %8s\n", "length", "ours ms", "worst ms", "slowest shape",
                "peak heap", "per char");
    for (std::size_t length : lengths) {
        std::vector<double> medians;
        // Starting below any real time makes the first shape the slowest until another beats it.
        double worst = -1;
        const char* slowest = "";
        std::size_t peak = 0;
        for (const auto& shape : shapes(length)) {
            // The two long lengths get 21 runs each instead of 201.
            const Timing t = measure(shape.password, length >= 1000 ? 21 : 201);
            medians.push_back(t.median_ms);
            if (t.median_ms > worst) {
                worst = t.median_ms;
                slowest = shape.name;
            }
            peak = std::max(peak, t.peak_heap);
        }
        // The last column is peak heap divided by length: 64000 bytes at length 64 prints 1000.
        std::printf("%8zu %10.4f %10.4f  %-22s %12zu %8.0f\n", length, median(medians), worst,
                    slowest, peak, static_cast<double>(peak) / static_cast<double>(length));
    }
    std::printf("targets: at most 1 ms up to 64 characters, 50 ms for 10000 in every shape\n");
    std::fflush(stdout);

    // The reference, in one interpreter, on the same passwords.
    char dir_template[] = "/tmp/kestrune-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so dir points into dir_template.
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
        return 1;
    }
    const std::string script = std::string(dir) + "/oracle.py";
    {
        std::ofstream out(script);
        // The script reads lines of the form "length hex hex …", decodes each password, times 9
        // assessments of it, keeps their lower median per shape, and then prints the upper median
        // and the maximum across shapes.
        out << "import sys, time, statistics\n"
               "from zxcvbn import zxcvbn\n"
               "for line in sys.stdin.read().splitlines():\n"
               "    n, hexes = line.split(' ', 1)\n"
               "    per_shape = []\n"
               "    for h in hexes.split(' '):\n"
               "        p = bytes.fromhex(h).decode()\n"
               "        runs = []\n"
               "        for _ in range(9):\n"
               "            t = time.perf_counter(); zxcvbn(p); runs.append(time.perf_counter() - "
               "t)\n"
               "        per_shape.append(statistics.median_low(runs) * 1000)\n"
               "    print('%8s %14.4f %14.4f' % (n, statistics.median_high(per_shape), "
               "max(per_shape)))\n";
    }
    const std::string input = std::string(dir) + "/in.txt";
    {
        std::ofstream in(input);
        for (std::size_t length : oracle_lengths) {
            in << length;
            for (const auto& shape : shapes(length)) {
                in << ' ';
                // Hex keeps spaces and the newlines of the "lines" shape from breaking the space-
                // and line-separated input; each byte becomes two lowercase digits, so '\n'
                // becomes "0a".
                for (unsigned char c : shape.password) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    in << kHex[c >> 4] << kHex[c & 15];
                }
            }
            in << '\n';
        }
    }
    std::printf("reference python3-zxcvbn, same passwords\n");
    std::printf("%8s %14s %14s\n", "length", "oracle ms", "worst ms");
    std::fflush(stdout);
    // The shell feeds the input file to the script's standard input; KESTRUNE_PYTHON supplies the
    // interpreter path at build time.
    const std::string command = std::string(KESTRUNE_PYTHON) + " " + script + " < " + input;
    const int status = std::system(command.c_str());
    // The temporary files and folder are removed whatever the script's outcome; any nonzero status
    // from system makes the exit status 1.
    std::remove(script.c_str());
    std::remove(input.c_str());
    ::rmdir(dir);
    return status == 0 ? 0 : 1;
}
