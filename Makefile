# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# The two commands of the README, plus the pieces they are made of.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo bench differential sshd-matrix clean release install uninstall package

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
	python3 tests/bench/startup.py $(BUILD)/ostlink
	python3 tests/bench/log_bench.py $(BUILD)/ostlink $(BUILD)/bench-log

# ostlink's reading of authorized_keys lines against a private sshd's
# answers, on DIFFERENTIAL_LINES generated lines (the test run does a few
# hundred).
DIFFERENTIAL_LINES ?= 10000
DIFFERENTIAL_SEED ?= 18
# DIFFERENTIAL_TARBALL=DIR/openssh-X.tar.gz: that release's sshd judges.
DIFFERENTIAL_TARBALL ?=
differential: build
	/usr/bin/python3 tests/store/sshd_differential.py $(BUILD)/ostlink $(BUILD)/tests/ostlink_testkit \
	  $(DIFFERENTIAL_LINES) $(DIFFERENTIAL_SEED) $(DIFFERENTIAL_TARBALL)

# ostlink against every OpenSSH release of OPENSSH_SOURCES=DIR (a folder of
# openssh-*.tar.gz, each built once into a cache outside the build tree):
# pairing, a killed window's expiry, the differential table and a campaign
# of MATRIX_LINES lines, removals and the lock-out guard, one row a release.
# MATRIX_RELEASES="8.0p1 10.2p1" picks some; without DIR it says how to get them.
MATRIX_LINES ?= 2000
MATRIX_RELEASES ?=
MATRIX_JOBS ?= 2
sshd-matrix: build
	OPENSSH_SOURCES="$(OPENSSH_SOURCES)" /usr/bin/python3 tests/tools/sshd_matrix.py $(BUILD)/ostlink \
	  $(BUILD)/tests/ostlink_testkit --lines $(MATRIX_LINES) --jobs $(MATRIX_JOBS) --releases "$(MATRIX_RELEASES)"

clean:
	rm -rf $(BUILD) $(RELEASE) $(SANITIZED_BUILD) $(FUZZ_BUILD) $(MACOS_LIKE_BUILD)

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

# Removes what `make install` put for the same PREFIX and DESTDIR (the files,
# and the package's own doc directory); builds nothing.
uninstall:
	DESTDIR="$(DESTDIR)" cmake -DOSTLINK_BUILD="$(RELEASE)" -DOSTLINK_PREFIX="$(PREFIX)" -P cmake/uninstall.cmake

package: release
	cd $(RELEASE) && cpack -G DEB

# ---- Fuzzing and the sanitized test run ---------------------------------------
# `make fuzz` builds every tests/**/*_fuzz.cpp with clang's libFuzzer under
# ASan and UBSan in its own folder and runs each for FUZZ_SECONDS from its seed
# corpus; any finding fails it. `make test-sanitized` runs the whole suite
# (unit and end to end) against a g++ ASan/UBSan build in its own folder.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
SANITIZED_BUILD ?= build-sanitized
# Halt on the first report, and report leaks; the build itself also stops on
# undefined behaviour, for processes that do not get this environment (the
# relay that sshd starts).
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: fuzz test-sanitized

fuzz:
	@scripts/install-deps --fuzz
	cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# -O1 and line tables only: a quicker build that still names file and line in
# every report. Benchmarks time things and are left out.
test-sanitized: deps
	cmake -S . -B $(SANITIZED_BUILD) -DOSTLINK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
	cmake --build $(SANITIZED_BUILD) -j $(JOBS)
	cd $(SANITIZED_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900

# ---- The macOS files, on Linux -------------------------------------------------
# `make check-portable` fails on a Linux-only name in a file every platform
# builds. `make test-macos-like` builds every src/sys/*_macos.cpp in place of
# its Linux twin, in its own folder (tests/macos_like supplies what Linux
# lacks), and runs the whole suite on it. Benchmarks time things and are left
# out.
MACOS_LIKE_BUILD ?= build-macos-like

.PHONY: check-portable test-macos-like

check-portable:
	@scripts/check-portable

test-macos-like: deps
	cmake -S . -B $(MACOS_LIKE_BUILD) -DOSTLINK_PLATFORM=macos-like -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
	cmake --build $(MACOS_LIKE_BUILD) -j $(JOBS)
	cd $(MACOS_LIKE_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
