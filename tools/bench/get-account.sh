#!/usr/bin/env bash
# Load on GET /account with a minted token: requests per second (wrk) and the service's CPU
# time per request (utime + stime of /proc/<pid>/stat over the measured run / requests).
#
#   tools/bench/get-account.sh [--binary PATH]... [--rounds N] [--duration SECONDS]
#                              [--connections N] [--threads N] [--out FILE]
#
#   --binary       a service binary to measure; give it twice or more to compare builds, which
#                  then take turns round by round against the same stack (default
#                  build/customer-service)
#   --rounds       how many times each binary is measured (default 3)
#   --duration     seconds of each measured run, after a 3 s warm-up (default 15)
#   --connections  wrk connections (default 32); --threads wrk threads (default 2)
#   --out          where the JSON results go (default .run/bench/get-account.json)
#
# Starts and stops its own private stack (Kafka, the MongoDB wire-protocol server, the
# stand-in peers). Needs the sandbox-peers of build/ (or $BUILD_DIR). Figures from a shared
# machine are noisy: compare builds only within one invocation.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
# shellcheck source=../scripts/local-service.sh
source tools/scripts/local-service.sh

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; }

build_dir=${BUILD_DIR:-build}
binaries=()
rounds=3
duration=15
connections=32
threads=2
out="$root/.run/bench/get-account.json"
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --binary|--rounds|--duration|--connections|--threads|--out)
      [[ $# -ge 2 ]] || { echo "get-account: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --binary) binaries+=("$(realpath "$2")") ;;
        --rounds) rounds=$2 ;;
        --duration) duration=$2 ;;
        --connections) connections=$2 ;;
        --threads) threads=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2 ;;
    *) echo "get-account: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ ${#binaries[@]} -gt 0 ]] || binaries=("$root/$build_dir/customer-service")
peers_binary="$root/$build_dir/tools/sandbox-peers/sandbox-peers"
for program in "${binaries[@]}" "$peers_binary"; do
  [[ -x "$program" ]] || { echo "get-account: $program is missing; build it first" >&2; exit 1; }
done
if ! command -v wrk >/dev/null; then
  sudo_cmd=""
  [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -q wrk >/dev/null
fi

work=$(mktemp -d /tmp/bench-get-account.XXXXXX)
trap stack_cleanup EXIT
trap 'exit 130' INT TERM
stack_start "$work"
start_peers "$peers_binary" tools/sandbox-peers/seed.json auth verification

user_id=6560f1a2b3c4d5e6f7a8b901
token=$(JWT_ISSUER=bench JWT_AUDIENCE=bench tools/mint-token/mint-token --id "$user_id" \
  --key "$work/jwt/private.pem" --ttl 86400)
ticks_per_second=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks (fields 14 and 15; the command name in field 2
# may hold spaces, so count from the closing parenthesis).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# Starts one binary on a fresh database, creates the account, measures; appends a JSON object
# to $work/runs.jsonl. Runs in this shell (not a subshell) so cleanup knows the service.
measure() {
  local binary=$1 round=$2 port log
  pick_service_ports
  port=$service_http_port
  log="$work/service-$round-$RANDOM.log"
  start_service "$binary" "$log" "bench_${round}_$RANDOM" "bench_$round" bench

  local url="http://127.0.0.1:$port/account"
  curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $token" "$url"
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$url"
  wrk -t "$threads" -c "$connections" -d 3s -H "Authorization: Bearer $token" "$url" >/dev/null

  local before after report
  before=$(cpu_ticks "$service_pid")
  report=$(wrk -t "$threads" -c "$connections" -d "${duration}s" \
    -H "Authorization: Bearer $token" "$url")
  after=$(cpu_ticks "$service_pid")
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  service_pid=""

  if grep -q 'Non-2xx' <<<"$report"; then
    echo "wrk saw failed answers:" >&2; echo "$report" >&2; exit 1
  fi
  local requests rps
  requests=$(awk '/requests in/ { print $1 }' <<<"$report")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$report")
  python3 - "$binary" "$round" "$requests" "$rps" "$((after - before))" "$ticks_per_second" \
    "$duration" "$connections" "$threads" >>"$work/runs.jsonl" <<'PY'
import json, sys
binary, rnd, requests, rps, ticks, hz, duration, conns, threads = sys.argv[1:]
requests, ticks, hz = int(requests), int(ticks), int(hz)
print(json.dumps({
    "binary": binary, "round": int(rnd), "requests": requests,
    "requests_per_second": float(rps),
    "cpu_microseconds_per_request": round(ticks * 1e6 / hz / requests, 2),
    "duration_seconds": int(duration), "connections": int(conns), "threads": int(threads)}))
PY
}

for round in $(seq 1 "$rounds"); do
  for binary in "${binaries[@]}"; do
    measure "$binary" "$round"
    tail -1 "$work/runs.jsonl"
  done
done

mkdir -p "$(dirname "$out")"
python3 -c '
import json, sys, statistics
runs = [json.loads(line) for line in sys.stdin if line.strip()]
summary = {}
for binary in dict.fromkeys(r["binary"] for r in runs):
    mine = [r for r in runs if r["binary"] == binary]
    summary[binary] = {
        "median_requests_per_second": statistics.median(r["requests_per_second"] for r in mine),
        "median_cpu_microseconds_per_request":
            statistics.median(r["cpu_microseconds_per_request"] for r in mine)}
json.dump({"scenario": "GET /account", "runs": runs, "summary": summary}, sys.stdout, indent=2)
print()' <"$work/runs.jsonl" >"$out"
echo "results in $out"
python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["summary"], indent=2))' "$out"
