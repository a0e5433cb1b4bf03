# The two everyday commands:
#   make run [WORKSPACE=path]   build the graph of a workspace (default: this project)
#   make test                   build everything and run the whole test suite
# Both install missing system packages and the pinned grammar sources first.

BUILD_DIR   ?= build
ASAN_DIR    ?= build-asan
FUZZ_SECONDS ?= 900
FUZZ_PARALLEL ?= 2
BUILD_TYPE  ?= RelWithDebInfo
WORKSPACE   ?= .
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
BIN         := $(BUILD_DIR)/bin/brovane-graph

# Let the sanitizer build reuse objects compiled for the normal build, and a
# clone in another folder reuse what an earlier clone compiled.
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR ?= $(CURDIR)

# The sanitizer build uses clang with libFuzzer when it is there (checked when the
# recipe runs, after deps may have installed it), which also builds the fuzz
# harnesses; without it, a g++ build of the sanitizer suite alone.
HAVE_FUZZER = printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' | \
  clang++ -x c++ -fsanitize=fuzzer -o /dev/null - > /dev/null 2>&1

.PHONY: all deps configure build test test-unit test-asan fuzz asan-configure run bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja: CMakeLists.txt third_party/CMakeLists.txt tests/CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-unit: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 900

# The parse tables come compiled from the normal build (they are never instrumented).
asan-configure: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvora_parsers
	@if $(HAVE_FUZZER); then cxx=Clang; targets="test_extraction fuzzers"; \
	  opts="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_FUZZ=ON"; \
	else cxx=GNU; targets=test_extraction; opts="-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKELVORA_SANITIZE=ON"; fi; \
	f=$$(ls $(ASAN_DIR)/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -1); \
	if [ -n "$$f" ] && ! grep -q "CMAKE_CXX_COMPILER_ID \"$$cxx\"" "$$f"; then rm -rf $(ASAN_DIR); fi; \
	opts="$$opts -DKELVORA_PARSERS_FROM=$(abspath $(BUILD_DIR))"; \
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $$opts > /dev/null && \
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $$targets

# Grammars and the code that walks syntax trees, under AddressSanitizer and UBSan;
# then every fuzz regression and a short run of each harness.
test-asan: asan-configure
	@# Sanitized frames are several times larger: the depth-guarded walks need a bigger stack.
	@# The suite runs as JOBS shards side by side; their output is printed once all have ended.
	ulimit -s 1048576 2>/dev/null || ulimit -s unlimited 2>/dev/null || true; \
	logs=$$(mktemp -d); status=0; pids=; \
	for i in $$(seq 0 $$(($(JOBS) - 1))); do \
	  GTEST_TOTAL_SHARDS=$(JOBS) GTEST_SHARD_INDEX=$$i ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	    UBSAN_OPTIONS=print_stacktrace=1 $(ASAN_DIR)/bin/test_extraction --gtest_brief=1 > $$logs/$$i.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; \
	for p in $$pids; do wait $$p || status=1; done; \
	cat $$logs/*.log; rm -rf $$logs; exit $$status
	@if [ -x $(ASAN_DIR)/bin/fuzz_extract ]; then FUZZ_PARALLEL=$(JOBS) tests/fuzz/run-harnesses $(ASAN_DIR)/bin check; \
	else echo "test-asan: no clang with libFuzzer, fuzz harnesses skipped (scripts/install-deps installs them)"; fi

# Long fuzzing: FUZZ_SECONDS per harness, FUZZ_PARALLEL harnesses at a time.
fuzz: asan-configure
	@test -x $(ASAN_DIR)/bin/fuzz_extract || { echo "fuzz: needs clang with libFuzzer (scripts/install-deps)"; exit 1; }
	FUZZ_PARALLEL=$(FUZZ_PARALLEL) tests/fuzz/run-harnesses $(ASAN_DIR)/bin fuzz $(FUZZ_SECONDS)

test: test-unit test-asan

run: build
	$(BIN) build "$(WORKSPACE)" --out "$(WORKSPACE)/kelvora-out/graph.json"

bench: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVORA_BENCH=ON > /dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
