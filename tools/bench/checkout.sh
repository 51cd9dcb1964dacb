#!/usr/bin/env bash
# Latency of POST /cart/pay with three tariffs in the cart, beside the sum of the checkout's
# peer round trips (three catalogue lookups, one discount request) measured alone against the
# same stand-ins, and the ratio of the two medians; the service's CPU time per checkout.
#
#   tools/bench/checkout.sh [--binary PATH]... [--rounds N] [--iterations N] [--out FILE]
#
#   --binary      a service binary to measure; give it twice or more to compare builds, which
#                 then take turns round by round against the same stack, each on a fresh
#                 database (default build/customer-service)
#   --rounds      how many times each binary is measured (default 1)
#   --iterations  checkouts measured per round, and as many peer-only passes (default 200;
#                 10 more of each warm up first)
#   --out         where the JSON result goes (default .run/bench/checkout.json)
#
# Starts and stops its own private stack (Kafka, the MongoDB wire-protocol server, the
# stand-in peers, the service). Needs sandbox-peers and checkout-bench of build/ (or
# $BUILD_DIR). Figures from a shared machine are noisy: compare builds only within one
# invocation.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
# shellcheck source=../scripts/local-service.sh
source tools/scripts/local-service.sh

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }

build_dir=${BUILD_DIR:-build}
binaries=()
rounds=1
iterations=200
out="$root/.run/bench/checkout.json"
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --binary|--rounds|--iterations|--out)
      [[ $# -ge 2 ]] || { echo "checkout: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --binary) binaries+=("$(realpath "$2")") ;;
        --rounds) rounds=$2 ;;
        --iterations) iterations=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2 ;;
    *) echo "checkout: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ ${#binaries[@]} -gt 0 ]] || binaries=("$root/$build_dir/customer-service")
peers_binary="$root/$build_dir/tools/sandbox-peers/sandbox-peers"
bench_binary="$root/$build_dir/tools/bench/checkout/checkout-bench"
for program in "${binaries[@]}" "$peers_binary" "$bench_binary"; do
  [[ -x "$program" ]] || { echo "checkout: $program is missing; build it first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/bench-checkout.XXXXXX)
trap stack_cleanup EXIT
trap 'exit 130' INT TERM
stack_start "$work"
start_peers "$peers_binary" tools/bench/checkout-seed.json auth verification catalogue currency \
  discount payment

user_id=6560f1a2b3c4d5e6f7a8b901
token=$(JWT_ISSUER=bench JWT_AUDIENCE=bench tools/mint-token/mint-token --id "$user_id" \
  --key "$work/jwt/private.pem" --ttl 86400)

# Starts one binary on a fresh database, creates the account, measures; appends a JSON object
# to $work/runs.jsonl. Runs in this shell (not a subshell) so cleanup knows the service.
measure() {
  local binary=$1 round=$2 port db log
  pick_service_ports
  port=$service_http_port
  db="bench_checkout_${round}_$RANDOM"
  log="$work/service-$round-$RANDOM.log"
  start_service "$binary" "$log" "$db" bench_checkout bench

  curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$port/account"
  local report
  report=$("$bench_binary" --service "127.0.0.1:$port" --token "$token" --user "$user_id" \
    --mongo "$DEVSTACK_MONGO_HOST:$DEVSTACK_MONGO_PORT" --db "$db" \
    --catalogue "$(peer_url catalogue)" --discount "$(peer_url discount)" \
    --tariffs 6560f1a2b3c4d5e6f7a8d001,6560f1a2b3c4d5e6f7a8d002,6560f1a2b3c4d5e6f7a8d0b3 \
    --iterations "$iterations" --pid "$service_pid")
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  service_pid=""
  python3 -c '
import json, sys
run = json.loads(sys.argv[3])
print(json.dumps({"binary": sys.argv[1], "round": int(sys.argv[2]), **run}))' \
    "$binary" "$round" "$report" >>"$work/runs.jsonl"
}

for round in $(seq 1 "$rounds"); do
  for binary in "${binaries[@]}"; do
    measure "$binary" "$round"
    tail -1 "$work/runs.jsonl" >&2
  done
done

mkdir -p "$(dirname "$out")"
python3 -c '
import json, sys, statistics
runs = [json.loads(line) for line in sys.stdin if line.strip()]
summary = {}
for binary in dict.fromkeys(r["binary"] for r in runs):
    mine = [r for r in runs if r["binary"] == binary]
    med = lambda f: round(statistics.median(f(r) for r in mine), 3)
    summary[binary] = {
        "median_checkout_p50_ms": med(lambda r: r["checkout_ms"]["p50"]),
        "median_checkout_p90_ms": med(lambda r: r["checkout_ms"]["p90"]),
        "median_peer_round_trips_alone_p50_ms": med(lambda r: r["peer_round_trips_alone_ms"]["p50"]),
        "median_ratio_of_medians": med(lambda r: r["ratio_of_medians"]),
        "median_service_cpu_us_per_checkout": med(lambda r: r.get("service_cpu_us_per_checkout", 0))}
json.dump({"scenario": runs[0]["scenario"], "runs": runs, "summary": summary}, sys.stdout, indent=2)
print()' <"$work/runs.jsonl" >"$out"
echo "results in $out"
python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["summary"], indent=2))' "$out"
