// Median time of one password assessment by length, and the same for the reference
// implementation (python3-zxcvbn) on the short lengths, over the same passwords.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "password_policy.h"

namespace {

// Several shapes per length: the cost depends on what the matchers find.
std::vector<std::string> shapes(std::size_t length) {
    auto fill = [length](std::string_view unit) {
        std::string s;
        while (s.size() < length) {
            s += unit;
        }
        s.resize(length);
        return s;
    };
    std::string random;
    std::uint64_t x = 0x2545F4914F6CDD1Dull + length;
    for (std::size_t k = 0; k < length; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        random.push_back(static_cast<char>(33 + x % 94));
    }
    return {random,
            fill("a"),
            fill("correcthorsebatterystaple"),
            fill("qwertyuiop"),
            fill("P@ssw0rd1990!"),
            fill("11/12/1990")};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double our_median_ms(const std::string& password, int runs) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto a = kestrune::assess_password(password);
        const auto end = std::chrono::steady_clock::now();
        if (a.score > 4) {
            std::abort();
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return median(times);
}

}  // namespace

int main() {
    const std::vector<std::size_t> lengths{8, 16, 32, 64, 1000, 10000};
    const std::vector<std::size_t> oracle_lengths{8, 16, 32, 64};
    kestrune::assess_password("warm-up");  // first use pays for page faults of the data

    std::printf("password assessment, median of the shapes' medians (worst shape)\n");
    std::printf("%8s %14s %14s\n", "length", "ours ms", "worst ms");
    for (std::size_t length : lengths) {
        std::vector<double> medians;
        for (const auto& p : shapes(length)) {
            medians.push_back(our_median_ms(p, length >= 1000 ? 21 : 201));
        }
        std::printf("%8zu %14.4f %14.4f\n", length, median(medians),
                    *std::max_element(medians.begin(), medians.end()));
    }

    // The reference, in one interpreter, on the same passwords.
    char dir_template[] = "/tmp/kestrune-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
        return 1;
    }
    const std::string script = std::string(dir) + "/oracle.py";
    {
        std::ofstream out(script);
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
            for (const auto& p : shapes(length)) {
                in << ' ';
                for (unsigned char c : p) {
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
    const std::string command = std::string(KESTRUNE_PYTHON) + " " + script + " < " + input;
    const int status = std::system(command.c_str());
    std::remove(script.c_str());
    std::remove(input.c_str());
    ::rmdir(dir);
    std::printf("targets: at most 1 ms up to 64 characters, 50 ms for 10000\n");
    return status == 0 ? 0 : 1;
}
