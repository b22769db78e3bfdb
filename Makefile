# The two user commands: `make demo` and `make test`.
PYTHON ?= /usr/bin/python3
JOBS   ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: demo test check test-packaging deps deps-fuzz build build-asan build-pyasan build-tsan fuzz bench clean \
        format format-check check-layers

demo: build
	PYTHONPATH=$(CURDIR)/build/python $(PYTHON) examples/quickstart.py

test: format-check check-layers build build-asan build-pyasan build-tsan fuzz test-packaging
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	ctest --test-dir build-pyasan --output-on-failure -j $(JOBS) -R python_tests
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R Concurrency
	ctest --test-dir build-fuzz --output-on-failure -j $(JOBS)

# The wheel and `pip install .`, each installed offline into a fresh virtual
# environment and checked there (tests/packaging/run.sh).
test-packaging: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) PYTHON=$(PYTHON) tests/packaging/run.sh

# The edit loop: the plain build and every test not labelled slow (see tests/CMakeLists.txt).
check: build
	ctest --test-dir build --output-on-failure -j $(JOBS) -LE slow

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVARAN_PYTHON=ON -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build build -j $(JOBS)

# The engine's C++ tests again, under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKELVARAN_SANITIZE=ON \
	      -DKELVARAN_PYTHON=OFF -DKELVARAN_BENCH=OFF
	cmake --build build-asan -j $(JOBS)

# The module and its Python tests under AddressSanitizer; the engine's own
# tests already run in build-asan, so only the modules are built.
build-pyasan: deps
	cmake -S . -B build-pyasan -DCMAKE_BUILD_TYPE=Debug -DKELVARAN_PYTHON_ASAN=ON \
	      -DKELVARAN_PYTHON=ON -DKELVARAN_BENCH=OFF -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build build-pyasan -j $(JOBS) --target kelvaran _kelvaran_testhooks

# The concurrency tests (suites named *Concurrency*) under ThreadSanitizer, built alone.
build-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	      -DKELVARAN_PYTHON=OFF -DKELVARAN_BENCH=OFF -DKELVARAN_CONCURRENCY_TESTS_ONLY=ON
	cmake --build build-tsan -j $(JOBS) --target kelvaran_tests

deps-fuzz:
	@scripts/install-deps --fuzz

# The libFuzzer targets of tests/fuzz, built with clang.
fuzz: deps deps-fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DKELVARAN_FUZZ=ON -DKELVARAN_TESTS=OFF -DKELVARAN_PYTHON=OFF -DKELVARAN_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

# The engine's benchmarks, then the same workload from Python on kelvaran and its peers.
bench: build
	@scripts/install-deps --bench
	@for b in build/bench/kelvaran_bench*; do $$b; done
	PYTHONPATH=$(CURDIR)/build/python $(PYTHON) bench/compare.py

# The C++ sources that clang-format keeps in the repository's style.
FORMAT_FILES = find src python tests bench examples \( -name '*.h' -o -name '*.cpp' \) -print0

format:
	$(FORMAT_FILES) | xargs -0 -r clang-format -i

# Fails on any file that `make format` would change, naming each differing line.
format-check: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format --dry-run -Werror

# Fails on an include that points up or sideways between the folders of src/ and python/src/.
check-layers:
	$(PYTHON) scripts/check-layers

clean:
	rm -rf build build-asan build-pyasan build-tsan build-fuzz build-wheel kelvaran.egg-info dist
