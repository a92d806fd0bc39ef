# Entry points. Every target installs missing dependencies first.
#   make test      build and run every test (what CI runs)
#   make demo      build (the Windows build too), then show each deliverable doing its main job
#   make bench     benchmarks, each printed beside its peer with the ratio
#   make sanitize  the tests under AddressSanitizer and UBSan
#   make tsan      the tests under ThreadSanitizer
#   make fuzz      the fuzz targets with libFuzzer (clang-14), a short run each
#   make windows   the Windows cross build, tested under Wine

JOBS ?= $(shell nproc)
CTEST_JOBS ?= 2
CMAKE_FLAGS ?=
# The builds CI runs keep the code free of warnings.
CI_FLAGS = -DTAVORIN_WERROR=ON

.PHONY: deps build test demo bench sanitize tsan fuzz windows windows-build clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B build -G Ninja $(CI_FLAGS) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build --output-on-failure -j $(CTEST_JOBS) --timeout 600

demo: windows-build
	bash scripts/demo.sh build

bench: build
	bash scripts/bench.sh build

sanitize: deps
	cmake -S . -B build-asan -G Ninja -DTAVORIN_SANITIZE=ON $(CI_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(CTEST_JOBS) -LE no-sanitize --timeout 1200

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DTAVORIN_TSAN=ON $(CI_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(CTEST_JOBS) -LE no-sanitize --timeout 1200

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DTAVORIN_FUZZ=ON -DTAVORIN_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	bash scripts/fuzz.sh build-fuzz

windows-build: build
	windows_deps="$$(bash scripts/deps/windows/sync-deps.sh)" && \
	cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DTAVORIN_WINDOWS_DEPS_DIR="$$windows_deps" -DTAVORIN_HOST_BUILD_DIR=$(CURDIR)/build $(CI_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-windows -j $(JOBS)

windows: windows-build
	ctest --test-dir build-windows --output-on-failure -j 1 --timeout 900

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
