# Thin front door: `make run` starts the daemon, `make test` builds and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps deps-run build release test run bench bench-e2e fuzz clean

# What building and running the daemon needs, and on top of it what only the tests use.
deps-run:
	@bash scripts/install-deps.sh run

deps:
	@bash scripts/install-deps.sh test

build: deps
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j $(JOBS)

release: deps-run
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build
	@ctest --preset test -j $(JOBS)

run: release
	@./build/release/tovra-browser start

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target tovra-bench
	@./build/release/tovra-bench

bench-e2e: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target tovra-mcp-load
	@./build/release/tovra-mcp-load --clients $${E2E_CLIENTS:-1,8,64} --seconds $${E2E_SECONDS:-3}

# Each surface's fuzzer for FUZZ_SECONDS (60 by default), from the seeds in fuzz/corpus/<name>/;
# what it learns stays in build/fuzz/corpus/<name>/.
FUZZ_TARGETS = codec http mcp websocket state

fuzz:
	@TOVRA_DEPS_FUZZ=1 bash scripts/install-deps.sh run
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target tovra-fuzz
	@set -e; for name in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$name; \
	  echo "fuzzing $$name for $${FUZZ_SECONDS:-60} s"; \
	  ./build/fuzz/tovra-fuzz-$$name -max_total_time=$${FUZZ_SECONDS:-60} -print_final_stats=1 \
	    build/fuzz/corpus/$$name fuzz/corpus/$$name; \
	done

clean:
	rm -rf build
