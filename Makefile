# The two commands a newcomer needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench

.PHONY: deps run build test bench clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velmora-demo

# The browser interface on http://127.0.0.1:8088, with a local relay beside it
# unless VELMORA_RELAY names one. RUN_ARGS replaces the program's arguments
# (for instance "gui 127.0.0.1:8089" for a second profile).
RUN_ARGS ?=
run: build
	@bash scripts/run-gui ./$(RELEASE_DIR)/demo/velmora-demo $(RUN_ARGS)

test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target velmora-bench velmora-relay-load velmora-gui-load velmora-demo
	./$(BENCH_DIR)/bench/velmora-bench $(BENCH_ARGS)

clean:
	rm -rf build
