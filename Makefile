# tarnvelle — top-level commands. `make test` and `make run` work on a fresh Debian 12 machine.
BUILD   ?= build
BENCHDIR ?= build-bench
RUNDIR_BUILD ?= build-run
JOBS    ?= $(shell nproc)
# Ninja, which deps installs, for a new build directory; one configured before keeps the generator
# it was made with, since cmake refuses another one for it.
cmake_gen = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)
RUN_DIR := $(CURDIR)/run

.PHONY: all deps build test run demo bench format format-check clean

all: build

deps:
	bash scripts/install-deps

# The test build: AddressSanitizer and UndefinedBehaviorSanitizer on.
build: deps
	cmake -S . -B $(BUILD) $(call cmake_gen,$(BUILD)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZE=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The daemon in the foreground on ./run (data, socket, log file ./run/data/tarnvelle.log) and
# 127.0.0.1 (gRPC, /metrics), with a first cluster made through its socket when it has none.
# Ctrl-C stops it in order. Builds only the daemon and the tool, optimised, in a build directory
# of its own: the sanitizer build of the tests is not needed to run.
RUN_CLUSTER ?= demo
RUN_LISTEN  ?= 127.0.0.1:8443
RUN_PPROF   ?= 127.0.0.1:6060
run: deps
	cmake -S . -B $(RUNDIR_BUILD) $(call cmake_gen,$(RUNDIR_BUILD)) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RUNDIR_BUILD) -j $(JOBS) --target tarnvelled tarnvelle
	RUN_CLUSTER=$(RUN_CLUSTER) RUN_LISTEN=$(RUN_LISTEN) RUN_PPROF=$(RUN_PPROF) \
	  bash scripts/run-serve $(RUNDIR_BUILD) $(RUN_DIR)

# A hub and two spokes in network namespaces, driven by the real daemon and tool step by step
# (needs root); everything it made is removed at the end.
demo: build
	bash scripts/demo $(BUILD)

bench: deps
	cmake -S . -B $(BENCHDIR) $(call cmake_gen,$(BENCHDIR)) -DCMAKE_BUILD_TYPE=Release -DTV_BENCH=ON
	cmake --build $(BENCHDIR) -j $(JOBS)
	bash scripts/run-benchmarks $(BENCHDIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(BENCHDIR) $(RUNDIR_BUILD)
