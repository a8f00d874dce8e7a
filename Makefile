# The two commands of the README: `make demo` and `make test`.
JOBS := $(shell nproc)
CMAKE_FLAGS ?=
# The key the updater trusts for product ini signatures: "dev" is the development
# key of keys/ (tests and demos only); a release build names its own key file.
VERIFY_KEY ?= dev
# The Ed25519 public keys it trusts for the second signature: a ;-separated
# list of key files (the current key and, while it is being replaced, its
# successor), or "dev" for the development key of keys/.
ED25519_KEYS ?= dev
override CMAKE_FLAGS += -DQC3_VERIFY_KEY:STRING=$(VERIFY_KEY) "-DQC3_ED25519_KEYS:STRING=$(ED25519_KEYS)"

.PHONY: all deps build test test-asan test-tsan fuzz fuzz-long fuzz-build bench bench-patches bench-containers bench-pe bench-macho bench-updater bench-scale bench-startup demo clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)
	cmake --build build -j$(JOBS)

test: build
	cd build && ctest --output-on-failure -j$(JOBS)

# The same tests under AddressSanitizer + UndefinedBehaviorSanitizer, optimised
# so that the real-file tests stay quick.
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC3_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS)

# The same tests under ThreadSanitizer (the worker pools, the engine's threads
# and Qt's), with the suppressions of tests/tsan.supp.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC3_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j$(JOBS)

# libFuzzer targets of the readers of downloaded data, each run for FUZZ_SECONDS
# from the seeds in tests/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	scripts/run-fuzzers.sh build-fuzz/fuzz $(FUZZ_SECONDS)

# The same for FUZZ_LONG_SECONDS per target (FUZZ_TARGETS: only these), with a
# corpus kept in FUZZ_CORPUS across runs, outside the tree.
FUZZ_LONG_SECONDS ?= 1200
FUZZ_CORPUS ?= $(HOME)/.cache/qc3-fuzz
FUZZ_TARGETS ?=
fuzz-long: fuzz-build
	QC3_FUZZ_CORPUS=$(FUZZ_CORPUS) scripts/run-fuzzers.sh build-fuzz/fuzz $(FUZZ_LONG_SECONDS) $(FUZZ_TARGETS)

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQC3_FUZZ=ON -DQC3_BUILD_UPDATER=OFF -DQC3_BUILD_TESTS=OFF
	cmake --build build-fuzz -j$(JOBS)

bench: build
	scripts/install-deps.sh bench
	bench/run.sh
	bench/updater.sh

# Ensemble patches of real version pairs against bsdiff, xdelta3 and zstd.
bench-patches: build
	scripts/install-deps.sh bench
	bench/patches.sh

# LZMA2 containers of real executables against xz (sizes, unpack and pack times).
bench-containers: build
	scripts/install-deps.sh bench
	bench/containers.sh

# The same on PE files, and patch sizes between two versions of one.
bench-pe: build
	scripts/install-deps.sh bench
	bench/pe.sh

# The same container sizes on Mach-O files.
bench-macho: build
	scripts/install-deps.sh bench
	bench/macho.sh

# The updater's plan, downloads and whole runs against sha512sum, curl and cp.
bench-updater: build
	scripts/install-deps.sh bench
	bench/updater.sh

# The publisher and the updater over 1,000, 10,000 and 100,000 small files.
bench-scale: build
	scripts/install-deps.sh bench
	bench/scale.sh

# Process start to the window's first paint under Xvfb; STARTUP_BINARIES: the
# builds of update to put side by side (default: this tree's).
STARTUP_BINARIES ?=
bench-startup: build
	scripts/install-deps.sh startup
	bench/startup.sh $(STARTUP_BINARIES)

demo: build
	@if [ -x scripts/demo.sh ]; then scripts/demo.sh; else \
	  echo "make demo: not available yet (it arrives with the window)"; exit 1; fi

clean:
	rm -rf build build-asan build-fuzz
