# The README's two commands are `make run` and `make test`; each installs what
# is missing (Debian packages), configures and builds first.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench install clean check-sanitizers fuzz

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run-program $(BUILD)

test: build
	@scripts/run-tests $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

# The tunnel end to end for a person to watch (root): screenshots of each
# state in $(BUILD)/demo and both logs printed; removes everything it made.
.PHONY: demo
demo: build
	@scripts/run-demo $(BUILD)

# The whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), then the tests labelled "threads" with ThreadSanitizer (build-tsan).
check-sanitizers: deps
	@JOBS=$(JOBS) BUILD_TYPE=$(BUILD_TYPE) scripts/check-sanitizers build-asan build-tsan

# Each fuzz target for FUZZ_SECONDS (default 60) over its seed corpus (build-fuzz, clang).
FUZZ_SECONDS ?= 60
fuzz: deps
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz build-fuzz

# The hardening figures (scripts/run-reliability): fuzzing for FUZZ_SECONDS
# per target (30 unless given), the reliability tests with 50 kill -9 trials,
# and the sanitizer run unless RELIABILITY_SANITIZERS=0; a summary at the end.
.PHONY: reliability
reliability: build
	@JOBS=$(JOBS) FUZZ_SECONDS=$(if $(filter command line environment,$(origin FUZZ_SECONDS)),$(FUZZ_SECONDS),30) TAVREL_KILL_TRIALS=$(or $(TAVREL_KILL_TRIALS),50) \
	  BUILD_TYPE=$(BUILD_TYPE) scripts/run-reliability $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
