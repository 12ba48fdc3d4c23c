# Set-up, build and test in one command each; see README.md.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
BENCH_DIR := build/release
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
HAVE_CLANG := $(shell command -v clang++ >/dev/null 2>&1 && echo yes)

.PHONY: test bench bench-10m run setup build fuzz tsan clean

setup:
	@tools/setup.sh

build: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)
ifeq ($(HAVE_CLANG),yes)
	$(MAKE) fuzz
endif
	$(MAKE) tsan

fuzz: setup
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_FUZZ=ON \
	      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	tools/fuzz.sh $(FUZZ_DIR)

# The suites that run threads, built with ThreadSanitizer; any report fails.
tsan: setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_TSAN=ON -DVELMO_WERROR=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	tools/tsan.sh $(TSAN_DIR) $(JOBS)

bench: setup
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	tools/bench.sh $(BENCH_DIR)

# The server benchmark alone at ten million statements (about 20 minutes, 8 GiB of disk).
bench-10m: setup
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/bench/server/bench_server --statements=10000000 --long-timeout=7200

# The server in the foreground on etc/velmo.conf; users, IP ranges and data under var/,
# made on first use (tools/run.sh).
run: setup
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS) --target velmo
	tools/run.sh $(BENCH_DIR)/src/server/velmo

clean:
	rm -rf build
