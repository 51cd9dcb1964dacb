#!/usr/bin/env bash
# Latency of single calls through the service's peer clients against the stand-in peers:
# catalogue lookup and currency conversion (HTTP), discount and payment link (gRPC), and the
# chain of a three-tariff checkout. Medians over rounds of each run's p50/p90/p99.
#
#   tools/bench/peer-calls.sh [--binary PATH]... [--rounds N] [--iterations N] [--out FILE]
#
#   --binary      a peer-calls-bench binary; give two or more to compare builds, which then
#                 take turns round by round against the same stand-ins (default
#                 build/tools/bench/peer-calls/peer-calls-bench)
#   --rounds      runs of each binary (default 5)
#   --iterations  calls measured per kind and run, after 10 that warm up (default 300)
#   --out         where the JSON results go (default .run/bench/peer-calls.json)
#
# Starts and stops its own stand-in peers; needs the sandbox-peers of build/ (or $BUILD_DIR).
# Figures from a shared machine are noisy: compare builds only within one invocation.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
# shellcheck source=../scripts/local-service.sh
source tools/scripts/local-service.sh

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; }

build_dir=${BUILD_DIR:-build}
binaries=()
rounds=5
iterations=300
out="$root/.run/bench/peer-calls.json"
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --binary|--rounds|--iterations|--out)
      [[ $# -ge 2 ]] || { echo "peer-calls: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --binary) binaries+=("$(realpath "$2")") ;;
        --rounds) rounds=$2 ;;
        --iterations) iterations=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2 ;;
    *) echo "peer-calls: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ ${#binaries[@]} -gt 0 ]] || binaries=("$root/$build_dir/tools/bench/peer-calls/peer-calls-bench")
peers_binary="$root/$build_dir/tools/sandbox-peers/sandbox-peers"
for program in "${binaries[@]}" "$peers_binary"; do
  [[ -x "$program" ]] || { echo "peer-calls: $program is missing; build it first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/bench-peer-calls.XXXXXX)
# Only the stand-in peers: these calls touch neither the database nor the broker.
stack_work=$work
trap stack_cleanup EXIT
trap 'exit 130' INT TERM
start_peers "$peers_binary" tools/bench/checkout-seed.json catalogue currency discount payment

for round in $(seq 1 "$rounds"); do
  for binary in "${binaries[@]}"; do
    result=$("$binary" --catalogue "$(peer_url catalogue)" --currency "$(peer_url currency)" \
      --discount "$(peer_url discount)" --payment "$(peer_url payment)" \
      --tariffs 6560f1a2b3c4d5e6f7a8d001,6560f1a2b3c4d5e6f7a8d002,6560f1a2b3c4d5e6f7a8d0b3 \
      --iterations "$iterations") || { echo "peer-calls: $binary failed: $result" >&2; exit 1; }
    python3 -c 'import json,sys; r=json.loads(sys.argv[3]); r["binary"]=sys.argv[1]; r["round"]=int(sys.argv[2]); print(json.dumps(r))' \
      "$binary" "$round" "$result" >>"$work/runs.jsonl"
  done
done

mkdir -p "$(dirname "$out")"
python3 - "$work/runs.jsonl" "$out" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
binaries = list(dict.fromkeys(r["binary"] for r in runs))
medians = {}
for b in binaries:
    mine = [r for r in runs if r["binary"] == b]
    medians[b] = {
        call: {q: statistics.median(r["calls"][call][q] for r in mine) for q in ("p50", "p90", "p99")}
        for call in mine[0]["calls"]
    }
json.dump({"unit": "microseconds", "runs": runs, "medians": medians}, open(sys.argv[2], "w"), indent=1)
calls = list(medians[binaries[0]])
print(f"{'call (median of p50, us)':28}" + "".join(f"{'#' + str(i + 1):>12}" for i in range(len(binaries))))
for call in calls:
    print(f"{call:28}" + "".join(f"{medians[b][call]['p50']:12.0f}" for b in binaries))
for i, b in enumerate(binaries):
    print(f"#{i + 1} {b}")
PY
echo "results in $out"
