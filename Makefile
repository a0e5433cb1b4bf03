# The two everyday commands:
#   make run [WORKSPACE=path]   build the graph of a workspace (default: this project)
#   make test                   build everything and run the whole test suite
# Both install missing system packages and the pinned grammar sources first.

BUILD_DIR   ?= build
ASAN_DIR    ?= build-asan
BUILD_TYPE  ?= RelWithDebInfo
WORKSPACE   ?= .
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
BIN         := $(BUILD_DIR)/bin/brovane-graph

# Let the sanitizer build reuse objects compiled for the normal build.
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test test-unit test-asan run bench clean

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

# Grammars and the code that walks syntax trees, under AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON > /dev/null
	cmake --build $(ASAN_DIR) -j $(JOBS) --target test_extraction
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(ASAN_DIR)/bin/test_extraction --gtest_brief=1

test: test-unit test-asan

run: build
	$(BIN) build "$(WORKSPACE)" --out "$(WORKSPACE)/kelvora-out/graph.json"

bench: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVORA_BENCH=ON > /dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
