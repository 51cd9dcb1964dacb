#!/usr/bin/env bash
# Builds everything and runs every test against a private local stack that it starts on free
# ports and stops on the way out, whatever happens.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build_dir=${BUILD_DIR:-build}
tools/scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j2

# Locks checked by the compiler: the library alone (no tests, no optimisation), built by clang
# with its thread-safety analysis, where any finding is an error. Left out when ctest was
# given a selection or CUSTOMER_SKIP_TSA=1.
if (($# == 0)) && [ "${CUSTOMER_SKIP_TSA:-0}" != 1 ]; then
  tsa_dir=${TSA_BUILD_DIR:-build-tsa}
  # libstdc++ 12 shows std::expected only to compilers that announce C++20 concepts in full.
  cmake -S . -B "$tsa_dir" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-align-mismatch -Wthread-safety -Werror=thread-safety" \
    >/dev/null
  cmake --build "$tsa_dir" -j2 --target customer_lib
fi

state_dir=$(mktemp -d "${TMPDIR:-/tmp}/customer-test-stack.XXXXXX")
cleanup() {
  "$root/tools/devstack/stop.sh" --state-dir "$state_dir" || true
  rm -rf "$state_dir"
}
trap cleanup EXIT INT TERM

tools/devstack/start.sh --state-dir "$state_dir" --mongo-backend memory
# shellcheck disable=SC1091
source "$state_dir/env"
export CUSTOMER_TEST_MONGO_HOST=$DEVSTACK_MONGO_HOST
export CUSTOMER_TEST_MONGO_PORT=$DEVSTACK_MONGO_PORT
export CUSTOMER_TEST_KAFKA_BROKERS=$DEVSTACK_KAFKA_BROKERS

cd "$build_dir"
ctest --output-on-failure --timeout 300 -j2 "$@"

# The fuzz harnesses, briefly over their corpus, from a clang build of their own; left out
# when ctest was given a selection or CUSTOMER_SKIP_FUZZ=1.
if (($# == 0)) && [ "${CUSTOMER_SKIP_FUZZ:-0}" != 1 ]; then
  "$root/tools/scripts/fuzz.sh" --ci
fi
