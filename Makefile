# The two commands of the README, plus the pieces they are made of.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo bench clean release install package

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

demo: deps
	$(RELEASE_CONFIGURE)
	cmake --build $(RELEASE) -j $(JOBS) --target ostlink
	scripts/demo $(RELEASE)/ostlink

bench: build
	@if [ -x $(BUILD)/tests/ostlink_bench ]; then $(BUILD)/tests/ostlink_bench; else echo "no benchmarks yet"; fi
	python3 tests/bench/window_and_list.py $(BUILD)/ostlink

clean:
	rm -rf $(BUILD) $(RELEASE)

# What users install: the binary (Release, no tests) and its man page, in a
# folder of their own so the test build is never reconfigured under them.
RELEASE ?= build-release
PREFIX ?= /usr/local
RELEASE_CONFIGURE = cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null

release: deps
	$(RELEASE_CONFIGURE)
	cmake --build $(RELEASE) -j $(JOBS)

# `make release && sudo make install`: once built, installing builds nothing
# more and installs no packages, so it can run as root.
install:
	@test -f $(RELEASE)/CMakeCache.txt || $(MAKE) release
	cmake --build $(RELEASE) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)" --strip

package: release
	cd $(RELEASE) && cpack -G DEB
