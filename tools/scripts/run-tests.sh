#!/usr/bin/env bash
# Builds everything and runs every test against a private local stack that it starts on free
# ports and stops on the way out, whatever happens. The integration and fault suites then run
# a second time against the real-index server (PostgreSQL + DocumentDB behind FerretDB), which
# uses its indexes and enforces what the in-memory test server lets pass; left out when ctest
# was given a selection or CUSTOMER_SKIP_REALDB=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build_dir=${BUILD_DIR:-build}
tools/scripts/install-deps.sh

realdb=false
if (($# == 0)) && [ "${CUSTOMER_SKIP_REALDB:-0}" != 1 ]; then realdb=true; fi
state_dir=""
realdb_dir=""
install_pid=""
cleanup() {
  # The install runs in a session of its own, so its builds stop with it.
  if [ -n "$install_pid" ]; then kill -- "-$install_pid" 2>/dev/null || true; fi
  for dir in "$realdb_dir" "$state_dir"; do
    if [ -n "$dir" ]; then
      "$root/tools/devstack/stop.sh" --state-dir "$dir" || true
      rm -rf "$dir"
    fi
  done
}
trap cleanup EXIT INT TERM

# The real-index server builds once per machine (minutes on a fresh one, an instant after);
# its downloads overlap the service's build.
install_log=""
if $realdb; then
  install_log=$(mktemp "${TMPDIR:-/tmp}/customer-realdb-install.XXXXXX")
  setsid tools/devstack/realdb-install.sh >"$install_log" 2>&1 </dev/null &
  install_pid=$!
fi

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
tools/devstack/start.sh --state-dir "$state_dir" --mongo-backend memory
# shellcheck disable=SC1091
source "$state_dir/env"
export CUSTOMER_TEST_MONGO_HOST=$DEVSTACK_MONGO_HOST
export CUSTOMER_TEST_MONGO_PORT=$DEVSTACK_MONGO_PORT
export CUSTOMER_TEST_KAFKA_BROKERS=$DEVSTACK_KAFKA_BROKERS

cd "$build_dir"
ctest --output-on-failure --timeout 300 -j2 "$@"

if $realdb; then
  status=0
  wait "$install_pid" || status=$?
  install_pid=""
  cat "$install_log" >&2
  rm -f "$install_log"
  if [ "$status" != 0 ]; then
    echo "run-tests: the real-index server could not be installed" >&2
    exit "$status"
  fi
  realdb_dir=$(mktemp -d "${TMPDIR:-/tmp}/customer-test-realdb.XXXXXX")
  "$root/tools/devstack/start.sh" --state-dir "$realdb_dir" --only mongo --mongo-backend ferretdb
  # shellcheck disable=SC1091
  source "$realdb_dir/env"
  echo "run-tests: the integration and fault suites again, against the real-index server"
  # A test that fails here is run once more before the pass fails (each failure stays in the
  # output): one read of an account created a moment earlier on a freshly started server has
  # been seen answered "not found", once in several runs, and is not understood yet.
  CUSTOMER_TEST_MONGO_HOST=$DEVSTACK_MONGO_HOST CUSTOMER_TEST_MONGO_PORT=$DEVSTACK_MONGO_PORT \
    CUSTOMER_TEST_MONGO_BACKEND=ferretdb \
    ctest --output-on-failure --timeout 300 -j2 -L 'integration|faults' --repeat until-pass:2
fi

# The fuzz harnesses, briefly over their corpus, from a clang build of their own; left out
# when ctest was given a selection or CUSTOMER_SKIP_FUZZ=1.
if (($# == 0)) && [ "${CUSTOMER_SKIP_FUZZ:-0}" != 1 ]; then
  "$root/tools/scripts/fuzz.sh" --ci
fi
