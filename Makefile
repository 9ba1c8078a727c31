# make run   - install what is missing, build release, start the program
# make test  - install what is missing, build with ASan+UBSan, run every test
# make bench - release build, run the benchmarks
# make fuzz  - clang libFuzzer build, run each fuzz target for FUZZ_SECONDS
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_GEN := -G Ninja

.PHONY: all deps release debug run test bench fuzz clean

all: release

deps:
	@scripts/install-deps

release: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVOVERE_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

debug: deps
	@cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVOVERE_SANITIZE=ON >/dev/null
	@cmake --build build/debug -j $(JOBS)

run: release
	@scripts/run-program build/release

test: debug
	@cd build/debug && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: release
	@build/release/bench/vovere_bench $(BENCH_ARGS)

fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVOVERE_TESTS=OFF -DVOVERE_BENCH=OFF -DVOVERE_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
