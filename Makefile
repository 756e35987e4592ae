# SPDX-License-Identifier: Apache-2.0
# Tolvane: build, run and test. Every target installs what is missing first.
PRESET ?= release
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PREFIX ?= /usr/local

.PHONY: all deps build run test demo check-asan check-fuzz screenshot bench bench-ab clean install package check-package

all: build

deps:
	@bash scripts/deps.sh

# TOLVANE_WERROR=1 (as CI sets it) makes every warning an error.
WERROR := $(if $(TOLVANE_WERROR),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON,-DCMAKE_COMPILE_WARNING_AS_ERROR=OFF)

build: deps
	@cmake --preset $(PRESET) $(WERROR) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@$(BUILD)/tolvane

# The programs, the menu entry, the icon, the metainfo, the manual pages and
# the probe's service and configuration, all under PREFIX (/usr/local unless
# given): PREFIX/lib/systemd/system, PREFIX/etc/tolvane. Nothing is enabled.
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Two Debian packages in build/, from the one build: tolvane_VERSION_ARCH.deb
# (the window) and tolvane-probe_VERSION_ARCH.deb (the probe, tolvane-report
# and tolvane-devsim, with no graphical library). tolvane-probe puts the
# probe's service in /lib/systemd/system (not enabled) and its configuration
# in /etc/tolvane (a conffile).
package: build
	@cd $(BUILD) && cpack -G DEB

# The packages' checks (as make test runs them), then a real install of both
# with dpkg, checked in place, and their purge. Root only: it changes this machine's
# package database, which make test never does.
check-package: build
	@bash tests/install/check_package.sh --install $(BUILD)

# The fault soak's table of injected against logged faults follows the tests.
test: build
	@rm -f $(BUILD)/soak-report.txt
	@QT_QPA_PLATFORM=offscreen ctest --preset $(PRESET) -j $(JOBS); rc=$$?; \
	  if [ -f $(BUILD)/soak-report.txt ]; then echo; cat $(BUILD)/soak-report.txt; fi; exit $$rc

screenshot: build
	@bash scripts/screenshot.sh $(BUILD)/tools/tolvane-screenshot docs/window.png
	@bash scripts/screenshot.sh $(BUILD)/tools/tolvane-screenshot docs/round-trips.png --round-trips

clean:
	rm -rf build

demo: build
	@bash scripts/demo.sh $(BUILD)

# AddressSanitizer and UndefinedBehaviorSanitizer over the unit, Qt and end-to-end tests.
check-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset asan -j $(JOBS) -E 'FaultSoak|atspi_e2e'

FUZZ_SECONDS ?= 60
# libFuzzer over the conversions, the reply handler and the reply patterns
# and framing, each for FUZZ_SECONDS.
check-fuzz:
	@bash scripts/deps.sh --with-clang
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@mkdir -p build/fuzz/corpus/conversions build/fuzz/corpus/reply build/fuzz/corpus/rules
	@build/fuzz/tests/fuzz/fuzz_conversions -max_total_time=$(FUZZ_SECONDS) -max_len=64 \
	  build/fuzz/corpus/conversions tests/fuzz/seeds/conversions
	@build/fuzz/tests/fuzz/fuzz_reply -max_total_time=$(FUZZ_SECONDS) -max_len=512 \
	  build/fuzz/corpus/reply tests/fuzz/seeds/reply
	@build/fuzz/tests/fuzz/fuzz_rules -max_total_time=$(FUZZ_SECONDS) -max_len=1024 \
	  build/fuzz/corpus/rules tests/fuzz/seeds/rules

# Benchmarks: pacing, rate, time-outs, CPU, memory and start-up, beside the
# tools people use instead (a C loop, a python loop, a terminal, and for the
# probe a C loop of as many links and a real Prometheus, all on loopback);
# the tables go to bench/RESULTS.md. About 25 minutes.
bench: build
	@bash scripts/deps.sh --with-bench
	@TOLVANE_BENCH_COMMAND="make bench" python3 bench/bench.py $(BUILD)

# CPU per cycle and wake-ups at 1 ms (INTERVAL=500 for the defaults; or, with
# STARTUP=1, start-up) of this build and of revision REV's, turn about in one
# run: make bench-ab REV=abc1234. RT=1 has the Round trips window open in both.
bench-ab: build
	@bash scripts/deps.sh --with-bench
	@python3 bench/ab.py $(BUILD) $(REV) $(if $(STARTUP),--startup) $(if $(INTERVAL),--interval $(INTERVAL)) \
	  $(if $(RUNS),--runs $(RUNS)) $(if $(RT),--round-trips)
