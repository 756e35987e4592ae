# Tolvane: build, run and test. Every target installs what is missing first.
PRESET ?= release
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test demo check-asan check-fuzz screenshot bench clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@$(BUILD)/tolvane

test: build
	@QT_QPA_PLATFORM=offscreen ctest --preset $(PRESET) -j $(JOBS)

screenshot: build
	@bash scripts/screenshot.sh $(BUILD)/tools/tolvane-screenshot docs/window.png

clean:
	rm -rf build

demo: build
	@bash scripts/demo.sh $(BUILD)
