# Thin wrappers; the build itself is CMake + Ninja, the tests run through CTest.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# ON in CI (.ci/run): a warning fails the build.
WERROR     ?= OFF
CMAKE_OPTIONS = -DKESTRUNE_WERROR=$(WERROR)
# The formatter the sources are formatted with: another version formats some lines otherwise.
CLANG_FORMAT ?= clang-format-14

.PHONY: setup build run test test-main test-asan bench fuzz format-check clean

# Installs the Debian packages that are missing; `make bench` asks for the benchmark peers too.
SETUP_FOR ?=
setup:
	@scripts/setup-deps.sh $(SETUP_FOR)

# Builds only: whatever is missing makes the configuration fail, nothing is installed.
build:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_OPTIONS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: setup
	@$(MAKE) --no-print-directory build
	@$(BUILD)/gui/kestrune_gui

test: setup
	@$(MAKE) --no-print-directory test-main test-asan

test-main: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The engine's tests once more, under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON \
		-DKESTRUNE_GUI=OFF -DKESTRUNE_BENCH=OFF $(CMAKE_OPTIONS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'core|fuzz-replay'

bench: SETUP_FOR = bench
bench: setup
	@$(MAKE) --no-print-directory build
	@for b in $(BUILD)/bench/kestrune_bench_*; do [ -x "$$b" ] && "$$b"; done
	@/usr/bin/python3 bench/peer_compare.py $(BUILD)

fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON \
		-DKESTRUNE_GUI=OFF -DKESTRUNE_BENCH=OFF -DBUILD_TESTING=OFF $(CMAKE_OPTIONS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
		name=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
		$$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ_BUILD)/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

# The C++ sources against .clang-format; generated sources live in the build trees, outside
# these folders. Lists the lines that differ and fails when there are any.
format-check: setup
	@find core gui bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | \
		xargs -0 $(CLANG_FORMAT) --dry-run --Werror

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
