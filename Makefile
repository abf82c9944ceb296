# The two commands of the project. Both set up the machine first.
JOBS ?= $(shell nproc)
GEN := -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: demo test setup build fuzz

setup:
	@scripts/setup

build: setup
	@cmake -S . -B build/host $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake -S . -B build/host-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DRAVO_SANITIZE=ON >/dev/null
	@cmake -S . -B build/aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-toolchain.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/host -j $(JOBS)
	@cmake --build build/host-asan -j $(JOBS)
	@cmake --build build/aarch64 -j $(JOBS)

test: build
	@scripts/run-tests build/host build/host-asan

demo: setup
	@cmake -S . -B build/host $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build/host -j $(JOBS)
	@scripts/demo

# Fuzzes every target for FUZZ_SECONDS (default 60) each, FUZZ_JOBS at a
# time, in a configuration of its own (tests/fuzz/README.md).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
fuzz: setup
	@cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzz build/fuzz
