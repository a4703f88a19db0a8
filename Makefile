# The two commands of the README, plus the pieces they are made of.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

demo: build
	scripts/demo $(BUILD)/ostlink

bench: build
	@if [ -x $(BUILD)/tests/ostlink_bench ]; then $(BUILD)/tests/ostlink_bench; else echo "no benchmarks yet"; fi
	python3 tests/bench/window_and_list.py $(BUILD)/ostlink

clean:
	rm -rf $(BUILD)
