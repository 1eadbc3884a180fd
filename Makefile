# make demo: set up, build and run the end-to-end demo
# make test: set up, build and run the tests
# make bench: set up, build and run the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)
# ctest's parallel tests (default: as many as build jobs)
TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=
# A build folder made here for the first time uses Ninja (setup.sh installs
# it): one status line instead of a page of make output. A folder configured
# before keeps its generator; its sub-makes print no "Entering directory".
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))
MAKEFLAGS += --no-print-directory

.PHONY: setup build test demo bench clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) $(GENERATOR) --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
