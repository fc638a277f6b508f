# Entry points for people and CI. Every target installs what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
# ctest runs twice as many jobs as cores; a live (integration) suite counts as two of them.
# The suites wait on sockets, timers and live games most of the time (the release pass used 207 s
# of processor in 1,262 s of suite time, the sanitized one 725 s in 2,102 s), so a small machine
# runs at least 16 jobs (8 live suites) and its processors stay busy.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 > 16 ? $(JOBS) * 2 : 16 )))
# The sanitized suites left a third of two cores idle at that density, so their pass runs three
# per core, and at least 12 jobs (6 live suites) on a small machine.
ASAN_CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 > 12 ? $(JOBS) * 3 : 12 )))
# A clean tree has no timings of its own: the suites' measured durations let ctest start the
# longest first, so none trails at the end of a run. Once ctest has timed a run it keeps its own.
# The sanitizers change the order (on two cores the ban list's suite took 95 s in the release pass
# and 219 s under them, the bot brains' 41 s and 111 s), so that build has its own timings.
COSTS = mkdir -p $(1)/Testing/Temporary && { [ -f $(1)/Testing/Temporary/CTestCostData.txt ] || cp $(2) $(1)/Testing/Temporary/CTestCostData.txt; }

.PHONY: all deps build run test build-asan test-asan bench loadgen botmatch fuzz fuzz-run format clean

all: build

deps:
	@scripts/install-deps

# Every build uses clang and lld. GCC 12 miscompiles coroutines that await in a condition (the
# server it builds dies at a kick), so the configure step refuses it. A build folder keeps the
# compiler it was configured with; RELEASE_CC and RELEASE_CXX name another clang for the release
# build. The sanitizer and fuzz builds need clang (libFuzzer).
CLANG_CC = clang-16
CLANG_CXX = clang++-16
RELEASE_CC ?= $(CLANG_CC)
RELEASE_CXX ?= $(CLANG_CXX)
CLANG = CC=$(CLANG_CC) CXX=$(CLANG_CXX)
CLANG_LINK = -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld

$(BUILD)/build.ninja: | deps
	CC=$(RELEASE_CC) CXX=$(RELEASE_CXX) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CLANG_LINK)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the server and what it links, not the test programs.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target Kelvarn
	$(BUILD)/bin/Kelvarn

test: build
	$(call COSTS,$(BUILD),tests/ctest_costs.txt)
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

# The sanitizer build carries the fuzz targets too, so CI compiles the tree once for the tests
# and once sanitized, and runs the fuzzers from this build (`make fuzz-run FUZZ_BUILD=build-asan`).
# -O1 keeps assertions and usable stacks while the sanitized server runs at a live pace (the
# libraries off the hot paths compile at -O0, src/CMakeLists.txt); line tables are all a
# sanitizer report needs, and with lld they keep objects and links small.
# The test code is the same in both builds (unoptimised and uninstrumented), so this build links
# the release build's compiled test code, which the release build compiles first.
build-asan: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kelvarn_test_code
	$(CLANG) cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -O1" $(CLANG_LINK) -DKELVARN_SANITIZE=ON -DKELVARN_FUZZ=ON -DKELVARN_TEST_CODE_FROM=$(abspath $(BUILD))
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	$(call COSTS,$(ASAN_BUILD),tests/ctest_costs_sanitized.txt)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(ASAN_CTEST_JOBS)

bench: deps
	$(CLANG) cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CLANG_LINK) -DKELVARN_TESTS=ON -DKELVARN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bin/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# Builds the load tool beside the benchmarks and runs it; LOADGEN_ARGS passes its options.
LOADGEN_ARGS ?= --clients 32 --seconds 30
loadgen: deps
	$(CLANG) cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CLANG_LINK) -DKELVARN_TESTS=ON -DKELVARN_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target loadgen
	build-bench/bin/loadgen $(LOADGEN_ARGS)

# Builds the bot-match tool beside the benchmarks and runs it; BOTMATCH_ARGS passes its options
# (each match is a child process with a real server, BOTMATCH_JOBS of them at once).
BOTMATCH_JOBS ?= 4
BOTMATCH_ARGS ?= --minutes 5
botmatch: deps
	$(CLANG) cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CLANG_LINK) -DKELVARN_TESTS=ON -DKELVARN_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target botmatch
	build-bench/bin/botmatch --jobs $(BOTMATCH_JOBS) $(BOTMATCH_ARGS)

# Builds the fuzz targets with clang; FUZZ_SECONDS runs each for that long (0: build only).
FUZZ_SECONDS ?= 0
FUZZ_BUILD ?= build-fuzz
fuzz: deps
	$(CLANG) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CLANG_LINK) -DKELVARN_TESTS=OFF -DKELVARN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(MAKE) fuzz-run FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS)

# Runs the fuzz targets already built in FUZZ_BUILD, each for FUZZ_SECONDS, JOBS at a time (each
# target is one process); a failing target's output is printed and fails the run.
fuzz-run:
	@ls $(FUZZ_BUILD)/bin/fuzz_* > /dev/null
	if [ "$(FUZZ_SECONDS)" -gt 0 ]; then \
	  find $(FUZZ_BUILD)/bin -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x ! -name '*.log' | sort | \
	    xargs -P $(JOBS) -I{} sh -c '"$$1" -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 > "$$1.log" 2>&1 || { cat "$$1.log"; echo "$$1 failed"; exit 1; }' fuzz {}; \
	fi

format:
	find apps src tests -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
