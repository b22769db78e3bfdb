# The two user commands: `make demo` and `make test`.
PYTHON ?= /usr/bin/python3
JOBS   ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: demo test deps deps-fuzz build build-asan fuzz bench clean format

demo: build
	PYTHONPATH=$(CURDIR)/build/python $(PYTHON) examples/quickstart.py

test: build build-asan fuzz
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	ctest --test-dir build-fuzz --output-on-failure -j $(JOBS)

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build build -j $(JOBS)

# The engine's C++ tests again, under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKELVARAN_SANITIZE=ON \
	      -DKELVARAN_PYTHON=OFF -DKELVARAN_BENCH=OFF
	cmake --build build-asan -j $(JOBS)

deps-fuzz:
	@scripts/install-deps --fuzz

# The libFuzzer targets of tests/fuzz, built with clang.
fuzz: deps deps-fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DKELVARAN_FUZZ=ON -DKELVARAN_TESTS=OFF -DKELVARAN_PYTHON=OFF -DKELVARAN_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

bench: build
	@for b in build/bench/kelvaran_bench*; do $$b; done

format:
	find src python tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-fuzz
