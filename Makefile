# The two commands of the README: `make run` and `make test`. Each installs what is missing,
# builds, and starts (then stops) the servers it needs.
BUILD_DIR ?= build
# The database of `make run`: h2 (the wire-protocol test server) or ferretdb (real indexes).
MONGO_BACKEND ?= h2

.PHONY: all deps build test run clean

all: build

deps:
	tools/scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null
	cmake --build $(BUILD_DIR) -j2

test:
	BUILD_DIR=$(BUILD_DIR) tools/scripts/run-tests.sh

run:
	BUILD_DIR=$(BUILD_DIR) MONGO_BACKEND=$(MONGO_BACKEND) tools/scripts/run-local.sh

clean:
	rm -rf $(BUILD_DIR)
