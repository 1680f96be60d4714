# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
BUILD_DIR ?= build
TEST_DIR ?= build-test
# Where `make install` puts the gateway: PREFIX/bin/reelkeep-proxy, its config/ beside it.
PREFIX ?= $(HOME)/reelkeep/proxy

.PHONY: deps build run install test bench format clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DREELKEEP_TESTS=OFF >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target reelkeep-proxy

run: build
	./$(BUILD_DIR)/reelkeep-proxy

install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DREELKEEP_SANITIZE=ON -DREELKEEP_TESTS=ON >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure --timeout 300

bench:
	@scripts/install-deps --bench
	$(MAKE) build
	bench/run.sh $(BUILD_DIR)/reelkeep-proxy

format:
	find src tests -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR)
