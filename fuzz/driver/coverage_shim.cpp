// Coverage feedback for libFuzzer from g++'s instrumentation. g++ has no inline 8-bit counters,
// only -fsanitize-coverage=trace-pc (a call per basic block) and trace-cmp; this file turns each
// trace-pc call into a bump of a counter chosen by hashing the caller's address, in a table
// registered with libFuzzer as if the compiler had emitted it. Collisions merge a few edges,
// which costs some precision but no correctness. Built without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr unsigned kCounterBits = 16;
alignas(64) std::uint8_t counters[std::size_t{1} << kCounterBits];

// Before any static constructor of the instrumented code runs.
__attribute__((constructor(101))) void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

}  // namespace

extern "C" {

void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uint64_t slot =
        (static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits);
    std::uint8_t& counter = counters[slot];
    // Saturate rather than wrap, so a hot block never looks unvisited.
    counter = static_cast<std::uint8_t>(counter + (counter != 0xFF));
}

// libFuzzer has the integer comparison hooks; g++ also emits these two for floating point.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
