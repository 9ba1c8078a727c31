# make run   - install what is missing, build release, start the program
# make test  - install what is missing, build with ASan+UBSan, run every test
# make bench - release build, run the benchmarks
# make bench-smoke - release build, every benchmark once with one short iteration (< 5 min)
# make fuzz  - clang libFuzzer build, run each fuzz target for FUZZ_SECONDS
# JOBS=n sets the parallel jobs; by default each tree takes what the cores and the free
# memory allow for its compiles (scripts/jobs).
JOBS ?=
FUZZ_SECONDS ?= 30
CMAKE_GEN := -G Ninja
# CI's tree treats warnings in the project's own code as errors.
WERROR ?= $(if $(CI),ON,OFF)

jobs = $(if $(JOBS),$(JOBS),$(shell scripts/jobs $(1)))

.PHONY: all deps release debug run test bench bench-smoke fuzz clean

all: release

deps:
	@scripts/install-deps

release: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVOVERE_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(call jobs,release)

debug: deps
	@cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVOVERE_SANITIZE=ON \
	  -DVOVERE_WERROR=$(WERROR) >/dev/null
	@cmake --build build/debug -j $(call jobs,sanitize)

run: release
	@scripts/run-program build/release

test: debug
	@cd build/debug && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(call jobs,sanitize)

bench: release
	@build/release/bench/vovere_bench $(BENCH_ARGS)

# Every case runs to its end once; the run fails past its 5 minutes.
bench-smoke: release
	@VOVERE_BENCH_SMOKE=1 timeout --kill-after=10 300 build/release/bench/vovere_bench $(BENCH_ARGS)

fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVOVERE_TESTS=OFF -DVOVERE_BENCH=OFF -DVOVERE_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(call jobs,fuzz)
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
