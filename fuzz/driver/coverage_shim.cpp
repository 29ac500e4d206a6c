// Coverage feedback for libFuzzer from g++'s instrumentation. g++ has no inline 8-bit counters,
// only -fsanitize-coverage=trace-pc (a call per basic block) and trace-cmp; this file turns each
// trace-pc call into a bump of a counter chosen by the caller's address, in a table
// registered with libFuzzer as if the compiler had emitted it. Collisions merge a few edges,
// which costs some precision but no correctness. Built without instrumentation.
//
// It also stands in front of libFuzzer's comparison hooks, which took a sixth of a decoder
// target's time. Without -use_value_profile=1, libFuzzer keeps only the operands of 4- and
// 8-byte comparisons (for its mutations, which put one operand where the input holds the
// other); equal operands teach it nothing, and the 1- and 2-byte hooks feed nothing else. Nor
// does a comparison in a loop, past its first rounds: its operands only overwrite the few that
// libFuzzer keeps. So those calls end here, and the others go on to libFuzzer's hooks, renamed
// in the copy of the library the targets link (see CMakeLists.txt). With value profiles, every
// call goes on.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

// libFuzzer's own comparison hooks, renamed.
extern "C" {
void kestrune_libfuzzer_trace_cmp1(std::uint8_t, std::uint8_t);
void kestrune_libfuzzer_trace_cmp2(std::uint16_t, std::uint16_t);
void kestrune_libfuzzer_trace_cmp4(std::uint32_t, std::uint32_t);
void kestrune_libfuzzer_trace_cmp8(std::uint64_t, std::uint64_t);
void kestrune_libfuzzer_trace_const_cmp1(std::uint8_t, std::uint8_t);
void kestrune_libfuzzer_trace_const_cmp2(std::uint16_t, std::uint16_t);
void kestrune_libfuzzer_trace_const_cmp4(std::uint32_t, std::uint32_t);
void kestrune_libfuzzer_trace_const_cmp8(std::uint64_t, std::uint64_t);
}

namespace {

// A counter for each 16 bytes of code, the table wrapping every MiB: the counters of a loop
// share a few cache lines, which a hash of the address spread over the table (calls in hot
// loops waited on their counter's load), and no more calls share a counter than by hashing:
// one call and the next lie 5 bytes apart at least, most of them more than 16.
constexpr unsigned kCounterBits = 16;
constexpr unsigned kCodePerCounterBits = 4;
constexpr std::size_t kCounters = std::size_t{1} << kCounterBits;
// Registered whole; libFuzzer clears it before each input, so that the byte after the
// counters, set by the first comparison of an input, tells when a new input began.
alignas(64) std::uint8_t counters[kCounters + 1];
std::uint8_t& new_input_mark = counters[kCounters];

// How many times each comparison (by its address, as the counters) went on to libFuzzer in
// this input.
constexpr std::size_t kComparisonSlots = std::size_t{1} << 15;
std::uint8_t comparisons_told[kComparisonSlots];

// Whether libFuzzer collects value profiles, read from the command line once at start.
bool value_profile = false;

bool asks_value_profile() {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    static char line[64 * 1024];
    std::size_t size = 0;
    for (ssize_t n; size < sizeof line && (n = ::read(fd, line + size, sizeof line - size)) > 0;) {
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bool asked = false;
    for (std::string_view rest(line, size); !rest.empty();) {
        const std::string_view arg = rest.substr(0, rest.find('\0'));
        rest.remove_prefix(std::min(rest.size(), arg.size() + 1));
        if (arg.starts_with("-use_value_profile=")) {
            asked = arg != "-use_value_profile=0";  // the last one counts, as in libFuzzer
        }
    }
    return asked;
}

// Before any static constructor of the instrumented code runs.
__attribute__((constructor(101))) void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
    value_profile = asks_value_profile();
}

// Whether a comparison at `pc` with these operands goes on to libFuzzer: not when they are
// equal, nor once it went on this many times in this input. Threads race on these bytes,
// which only makes a few more or fewer calls go on.
constexpr std::uint8_t kLoopRounds = 8;
template <class T>
bool tells(T a, T b, std::uintptr_t pc) {
    if (value_profile) {
        return true;
    }
    if (a == b) {
        return false;
    }
    if (new_input_mark == 0) {
        new_input_mark = 1;
        std::memset(comparisons_told, 0, sizeof comparisons_told);
    }
    std::uint8_t& told = comparisons_told[(pc >> kCodePerCounterBits) & (kComparisonSlots - 1)];
    if (told >= kLoopRounds) {
        return false;
    }
    ++told;
    return true;
}

}  // namespace

extern "C" {

void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uint8_t& counter = counters[(pc >> kCodePerCounterBits) & (kCounters - 1)];
    // Saturate rather than wrap, so a hot block never looks unvisited.
    counter = static_cast<std::uint8_t>(counter + (counter != 0xFF));
}

// Each goes on as a tail call, so libFuzzer still sees the compiled comparison's address.
void __sanitizer_cov_trace_cmp1(std::uint8_t a, std::uint8_t b) {
    if (value_profile) {
        kestrune_libfuzzer_trace_cmp1(a, b);
    }
}
void __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) {
    if (value_profile) {
        kestrune_libfuzzer_trace_cmp2(a, b);
    }
}
void __sanitizer_cov_trace_const_cmp1(std::uint8_t a, std::uint8_t b) {
    if (value_profile) {
        kestrune_libfuzzer_trace_const_cmp1(a, b);
    }
}
void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t b) {
    if (value_profile) {
        kestrune_libfuzzer_trace_const_cmp2(a, b);
    }
}
void __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) {
    if (tells(a, b, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))) {
        kestrune_libfuzzer_trace_cmp4(a, b);
    }
}
void __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) {
    if (tells(a, b, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))) {
        kestrune_libfuzzer_trace_cmp8(a, b);
    }
}
void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t b) {
    if (tells(a, b, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))) {
        kestrune_libfuzzer_trace_const_cmp4(a, b);
    }
}
void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t b) {
    if (tells(a, b, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)))) {
        kestrune_libfuzzer_trace_const_cmp8(a, b);
    }
}

// libFuzzer has no hooks for floating point, which g++ also compares through these two.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
