# Entry points for people and CI. Every target installs what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-asan bench loadgen fuzz fuzz-run format clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/Kelvarn

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The sanitizer build uses clang and carries the fuzz targets too, so CI compiles the tree once
# with each compiler and runs the fuzzers from this build (`make fuzz-run FUZZ_BUILD=build-asan`).
# -O1 keeps assertions and usable stacks while the sanitized server runs at a live pace.
test-asan: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DKELVARN_SANITIZE=ON -DKELVARN_FUZZ=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARN_TESTS=ON -DKELVARN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bin/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# Builds the load tool beside the benchmarks and runs it; LOADGEN_ARGS passes its options.
LOADGEN_ARGS ?= --clients 32 --seconds 30
loadgen: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARN_TESTS=ON -DKELVARN_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target loadgen
	build-bench/bin/loadgen $(LOADGEN_ARGS)

# Builds the fuzz targets with clang; FUZZ_SECONDS runs each for that long (0: build only).
FUZZ_SECONDS ?= 0
FUZZ_BUILD ?= build-fuzz
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARN_TESTS=OFF -DKELVARN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(MAKE) fuzz-run FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS)

# Runs the fuzz targets already built in FUZZ_BUILD, each for FUZZ_SECONDS.
fuzz-run:
	@ls $(FUZZ_BUILD)/bin/fuzz_* > /dev/null
	if [ "$(FUZZ_SECONDS)" -gt 0 ]; then for f in $(FUZZ_BUILD)/bin/fuzz_*; do [ -x "$$f" ] || continue; "$$f" -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 || exit 1; done; fi

format:
	find apps src tests -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
