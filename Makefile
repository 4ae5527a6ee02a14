# The two commands a newcomer needs: `make run` and `make test`. Each first
# installs the Debian packages its purpose needs (scripts/install-deps):
# `make run` only what building and running takes, the others add theirs.
JOBS ?= $(shell nproc)
# The builds below run make again (CMake's generated makefiles): without this
# each of those prints the directory it enters and leaves around the build's
# own progress lines.
MAKEFLAGS += --no-print-directory
RELEASE_DIR := build/release
# The same Release build with warnings as errors, for `make test` alone.
WARNINGS_DIR := build/release-warnings
TEST_DIR := build/test
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_TIME ?= 180

.PHONY: deps run build release-warnings test bench fuzz fuzz-build clean

# Everything every target below needs.
deps:
	@bash scripts/install-deps

build:
	@bash scripts/install-deps run
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velmora-demo

# The browser interface on http://127.0.0.1:8088, with a local relay beside it
# unless VELMORA_RELAY names one, run in the data folder outside the checkout
# ($VELMORA_HOME, else $XDG_DATA_HOME/velmora-demo, else
# ~/.local/share/velmora-demo). RUN_ARGS replaces the program's arguments (for
# instance "gui 127.0.0.1:8089" for a second profile).
RUN_ARGS ?=
run: build
	@bash scripts/run-gui ./$(RELEASE_DIR)/demo/velmora-demo $(RUN_ARGS)

# The Release build that `make run` makes compiles without a word from the
# compiler: in a tree of its own, any warning fails the build (the tree of
# `make run` keeps them warnings, so that a newer compiler never stops it), and
# the log may hold no warning and no note either.
release-warnings:
	@bash scripts/install-deps run
	cmake -S . -B $(WARNINGS_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror
	@bash -o pipefail -c 'cmake --build $(WARNINGS_DIR) -j $(JOBS) --target velmora-demo 2>&1 | tee $(WARNINGS_DIR)/build.log'
	@! grep -E "(warning|note):" $(WARNINGS_DIR)/build.log || \
	  { echo "the Release build has compiler diagnostics (above)" >&2; exit 1; }

test:
	@bash scripts/install-deps test
	$(MAKE) release-warnings
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz-build
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz

# The fuzz targets: a clang tree of their own (see fuzz/CMakeLists.txt).
fuzz-build:
	@bash scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# Every target for FUZZ_TIME seconds, JOBS at a time. What they find stays in
# $(FUZZ_DIR)/long/<target>/ (corpus and crashes) and is reused next time.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/long
	@xargs -a $(FUZZ_DIR)/fuzz-targets.txt -P $(JOBS) -I{} sh -c '\
	  log=$(FUZZ_DIR)/long/{}.log; \
	  if bash fuzz/run.sh long $(FUZZ_DIR)/fuzz/fuzz_{} fuzz/corpus/{} $(FUZZ_TIME) $(FUZZ_DIR)/long/{} >$$log 2>&1; \
	  then echo "{}: ok, $$(grep -o "average_exec_per_sec: *[0-9]*" $$log | tr -s " ")"; \
	  else echo "{}: FAILED, see $$log and $(FUZZ_DIR)/long/{}/artifacts/"; exit 1; fi'

bench:
	@bash scripts/install-deps bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target velmora-bench velmora-relay-load velmora-gui-load velmora-relay-speed velmora-demo
	./$(BENCH_DIR)/bench/velmora-bench $(BENCH_ARGS)

clean:
	rm -rf build
