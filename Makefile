# The two user commands are `make run` and `make test`; both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors under CI=true; KELPO_WERROR=ON|OFF overrides.
KELPO_WERROR ?= $(if $(filter true,$(CI)),ON,OFF)

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKELPO_WERROR=$(KELPO_WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD)

# Only the server and what it links, not the tests and benchmarks.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kelpo-server
	@scripts/run-server $(BUILD)

bench: build
	@scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD)
