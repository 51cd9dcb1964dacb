#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang, address and undefined-behaviour
# sanitizers) in a build directory of their own and runs them.
#
#   tools/scripts/fuzz.sh                  every harness 300 s, one after another
#   tools/scripts/fuzz.sh --seconds 60     every harness 60 s
#   tools/scripts/fuzz.sh --only token     one harness
#   tools/scripts/fuzz.sh --ci             the brief CTest run CI does (label fuzz, ~10 s each)
#
# Inputs the fuzzer finds are kept in <build>/fuzz-work/<harness>/, crashes as
# <build>/fuzz-work/<harness>-found-crash-*.
# A crash found is fixed in the source and its input added to tests/fuzz/corpus/<harness>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=300
ci=0
only=""
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --ci) ci=1; shift ;;
    *) echo "usage: $0 [--seconds N] [--only HARNESS] [--ci]" >&2; exit 2 ;;
  esac
done

tools/scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCUSTOMER_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build_dir" -j2

if ((ci)); then
  cd "$build_dir"
  ctest -L fuzz --no-tests=error --output-on-failure
  exit 0
fi

harnesses=(http_request openapi_request token dotenv records_json stored_bson)
if [ -n "$only" ]; then harnesses=("$only"); fi
status=0
for name in "${harnesses[@]}"; do
  work="$build_dir/fuzz-work/$name"
  log="$build_dir/fuzz-work/$name.log"
  mkdir -p "$work"
  echo "== $name: $seconds s"
  if ASAN_OPTIONS=detect_leaks=1 "$build_dir/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix="$work-found-" -rss_limit_mb=1024 \
      "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    outcome=ok
  else
    outcome="FAILED (see $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "   $outcome: ${runs:-?} runs, ${rate:-?} exec/s, $(find "$work" -type f | wc -l) inputs kept"
done
exit "$status"
