# Quick start: `make demo` builds and runs the demo, `make test` builds everything and
# runs every test. Both first make sure the Debian packages in scripts/packages.txt are
# installed. The build trees live under build/ and are configured with Ninja.
#
# Variables: WERROR=ON|OFF (warnings as errors, default ON), JOBS (parallel build and
# test jobs, default: all cores), TEST_TIMEOUT (seconds per test), PREFIX (for install).

BUILD_ROOT   ?= build
RELEASE_DIR  ?= $(BUILD_ROOT)/release
ASAN_DIR     ?= $(BUILD_ROOT)/asan
WERROR       ?= ON
JOBS         ?= $(shell nproc)
TEST_TIMEOUT ?= 300
PREFIX       ?= /usr/local
# The sanitizer build keeps assertions on: an invariant that breaks under ASan is
# exactly what that run is for.
ASAN_BUILD_TYPE ?= Debug
# Only the programs the demo runs, so the demo does not wait for the test suite.
DEMO_TARGETS ?= kxcat

CMAKE ?= cmake
CTEST ?= ctest
CONFIGURE = $(CMAKE) -S . -G Ninja -DKORVEX_WERROR=$(WERROR)
RUN_CTEST = $(CTEST) --output-on-failure --no-tests=error -j $(JOBS) --timeout $(TEST_TIMEOUT)

# Every target runs its commands each time: CMake and Ninja know what is up to date.
.PHONY: all deps configure configure-asan build build-asan demo test test-asan \
        check-boundary install package clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	$(CONFIGURE) -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The benchmarks are built and run in the release tree only: they measure speed, which the
# sanitizers change, and building them here cost CI half a minute on two cores.
configure-asan: deps
	$(CONFIGURE) -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=$(ASAN_BUILD_TYPE) -DKORVEX_SANITIZE=ON \
	  -DKORVEX_BUILD_BENCH=OFF

build: configure
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS)

build-asan: configure-asan
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)

demo: configure
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS) --target $(DEMO_TARGETS)
	scripts/demo.sh $(RELEASE_DIR)

test: build
	$(RUN_CTEST) --test-dir $(RELEASE_DIR)

# Leaks fail the run too; a sanitizer report stops the test that triggered it.
# ASAN_CTEST_FLAGS are added to ctest's (CI leaves out what stress-smoke runs anyway).
ASAN_CTEST_FLAGS ?=
test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(RUN_CTEST) --test-dir $(ASAN_DIR) \
	  $(ASAN_CTEST_FLAGS)

# The network test bed of tests/net (as root: namespaces, links, real peers). `make test`
# runs it with short sizes; `make test-net` runs only it, with the full sizes and the long
# counts (256 MiB over a lossy link, a 54-second time-out on the real timer: minutes).
.PHONY: test-net
test-net: build
	KORVEX_NET_FULL=1 $(RUN_CTEST) --test-dir $(RELEASE_DIR) -L '^net$$'

check-boundary:
	scripts/check-platform-boundary.sh

# The HTML reference of the public headers, with warnings as errors, into
# $(RELEASE_DIR)/docs/html.
.PHONY: docs
docs: configure
	$(CMAKE) --build $(RELEASE_DIR) --target docs

# Only what is installed gets built: the library, kxcat and its manual page, and the
# Python module (INSTALL_TARGETS="korvex kxcat kxcat_manpage" when the tree is
# configured without Python).
INSTALL_TARGETS ?= korvex kxcat kxcat_manpage korvex_python
install: configure
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS) --target $(INSTALL_TARGETS)
	$(CMAKE) --install $(RELEASE_DIR) --prefix $(PREFIX)

# Debian packages of what `make install` installs, into $(RELEASE_DIR)/packages/:
# libkorvex2, libkorvex-dev, kxcat and python3-korvex.
CPACK ?= cpack
package: configure
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS) --target $(INSTALL_TARGETS)
	cd $(RELEASE_DIR) && $(CPACK) -G DEB

clean:
	rm -rf $(BUILD_ROOT)

# Fuzzing: `make fuzz-smoke` builds the libFuzzer targets of fuzz/ with clang (ASan and
# UBSan on) and runs each for FUZZ_SECONDS from its seed corpus in fuzz/corpus/, JOBS
# targets at a time; inputs the run finds go to a scratch folder, so the committed corpus
# stays as it is.
FUZZ_DIR     ?= $(BUILD_ROOT)/fuzz
FUZZ_CXX     ?= clang++
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= socks4_reply_fuzzer socks5_reply_fuzzer wsdata_fuzzer receive_fuzzer \
                address_text_fuzzer invoke_fuzzer host_entry_fuzzer

.PHONY: fuzz-smoke
fuzz-smoke: deps
	$(CMAKE) -S . -G Ninja -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKORVEX_FUZZ=ON -DKORVEX_WERROR=$(WERROR) \
	  -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF -DKORVEX_BUILD_PYTHON=OFF
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	scripts/fuzz-smoke.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# Re-entrancy stress: `make stress-smoke` runs STRESS_SMOKE_SCENARIOS seeded scenarios of
# tests/stress under the sanitizer build (a few minutes); `make stress-long` runs new
# seeds, starting from STRESS_LONG_FIRST_SEED (by default the time of the run), until
# STRESS_LONG_SCENARIOS ran or STRESS_LONG_SECONDS passed. A failing scenario prints its
# seed; KORVEX_STRESS_SEED=N KORVEX_STRESS_TRACE=1 $(ASAN_DIR)/tests/stress_tests replays it.
STRESS_SMOKE_SCENARIOS ?= 1000
STRESS_SMOKE_FIRST_SEED ?= 1
STRESS_LONG_SCENARIOS ?= 1000000
STRESS_LONG_SECONDS ?= 3600
STRESS_LONG_FIRST_SEED ?= $(shell date +%s)
STRESS_RUN = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(ASAN_DIR)/tests/stress_tests

.PHONY: stress-smoke stress-long
stress-smoke: configure-asan
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS) --target stress_tests
	KORVEX_STRESS_FIRST_SEED=$(STRESS_SMOKE_FIRST_SEED) KORVEX_STRESS_SECONDS=0 \
	KORVEX_STRESS_SCENARIOS=$(STRESS_SMOKE_SCENARIOS) $(STRESS_RUN)

stress-long: configure-asan
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS) --target stress_tests
	KORVEX_STRESS_FIRST_SEED=$(STRESS_LONG_FIRST_SEED) KORVEX_STRESS_MAX_FAILURES=50 \
	KORVEX_STRESS_SCENARIOS=$(STRESS_LONG_SCENARIOS) KORVEX_STRESS_SECONDS=$(STRESS_LONG_SECONDS) \
	$(STRESS_RUN) --gtest_filter='*SeededScenarios*'

# ThreadSanitizer: `make test-tsan` builds $(TSAN_DIR) with -fsanitize=thread and runs
# the test files that start a second thread, the only ones where TSan can find anything
# (tests/CMakeLists.txt picks them; the tool's tests stay out: they bound the resident
# memory of kxcat, which TSan's shadow memory inflates). It builds those test programs
# alone. Any report fails the test that triggered it.
TSAN_DIR       ?= $(BUILD_ROOT)/tsan

.PHONY: configure-tsan build-tsan test-tsan
configure-tsan: deps
	$(CONFIGURE) -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TSAN=ON \
	  -DKORVEX_BUILD_BENCH=OFF -DKORVEX_BUILD_PYTHON=OFF

build-tsan: configure-tsan
	$(CMAKE) --build $(TSAN_DIR) -j $(JOBS) --target test_programs

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	$(RUN_CTEST) --test-dir $(TSAN_DIR)
