# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
BUILD_DIR ?= build
TEST_DIR ?= build-test
FUZZ_DIR ?= build-fuzz
TSAN_DIR ?= build-tsan
LINT_DIR ?= build-lint
PORTABLE_DIR ?= build-portable
MACOS_DIR ?= build-macos
FUZZ_SECONDS ?= 60
# Where `make install` puts the gateway: PREFIX/bin/reelkeep-proxy, its config/ beside it.
PREFIX ?= $(HOME)/reelkeep/proxy

.PHONY: deps build run install uninstall test test-portable check-macos fuzz tsan lint bench format clean

deps:
	@scripts/install-deps

# The release build, optimised for a profile of typical traffic where one can be recorded
# (scripts/build-release; REELKEEP_PGO=0 skips it).
build: deps
	scripts/build-release $(BUILD_DIR) $(JOBS)

run: build
	./$(BUILD_DIR)/reelkeep-proxy

install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# Removes what `make install` put under the same PREFIX (packaging/uninstall.cmake): files still
# as installed, then the directories it created once empty. Unload the service first.
uninstall:
	cmake -D "PREFIX=$(PREFIX)" -P packaging/uninstall.cmake

test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DREELKEEP_SANITIZE=ON -DREELKEEP_TESTS=ON >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure --timeout 300

# The test suite again, in a build that takes the portable branches (the ones macOS takes) in
# place of the Linux-only fast paths: copies for splice and sendfile, plain reads for the TCP_INQ
# reads, SIGCHLD waits for the pidfd waits, full path resolution for openat2.
test-portable: deps
	cmake -S . -B $(PORTABLE_DIR) -DCMAKE_BUILD_TYPE=Debug -DREELKEEP_PORTABLE=ON \
		-DREELKEEP_SANITIZE=ON -DREELKEEP_TESTS=ON >/dev/null
	cmake --build $(PORTABLE_DIR) -j $(JOBS)
	cd $(PORTABLE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure --timeout 300

# Every source, test, fuzz target and benchmark compiled for arm64 macOS (11 and later) against
# Darwin's C headers and libc++, warnings as errors (scripts/check-macos; Linux x86_64 with npm).
# It proves that everything compiles there; nothing is linked or run.
check-macos: deps
	scripts/check-macos $(MACOS_DIR) $(JOBS)

# The test suite under ThreadSanitizer, in a private network namespace where one is available
# (the tests bind fixed loopback ports).
tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DREELKEEP_TSAN=ON -DREELKEEP_TESTS=ON >/dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS)
	scripts/in-netns sh -c 'cd $(TSAN_DIR) && \
		TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tsan.supp" \
		ctest --output-on-failure --timeout 600'

# The layering of src/ (scripts/layers.txt), then clang-tidy with the checks of .clang-tidy;
# every finding is an error.
lint: deps
	scripts/check-layers
	scripts/lint $(LINT_DIR) $(JOBS)

# Each fuzz target for FUZZ_SECONDS under libFuzzer with ASan and UBSan (FUZZ_TARGETS: a subset).
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREELKEEP_SANITIZE=ON \
		-DREELKEEP_FUZZ=ON -DREELKEEP_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench:
	@scripts/install-deps --bench
	$(MAKE) build
	bench/run.sh $(BUILD_DIR)/reelkeep-proxy

format:
	find src tests -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(FUZZ_DIR) $(TSAN_DIR) $(LINT_DIR) $(PORTABLE_DIR) $(MACOS_DIR)
