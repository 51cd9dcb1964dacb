#!/usr/bin/env bash
# A long run of mixed traffic at a steady rate below the highest the service reaches: account
# and history reads, checkouts and payment callbacks over gRPC. Reports the answers by kind,
# every answer that is not 2xx (a 5xx fails the run), the service's resident memory after
# the warm-up against the end, and, when the operator listener serves GET /metrics, whether
# its request counts match what was sent.
#
#   tools/soak/soak.sh [--minutes N] [--rate OPS] [--share FRACTION] [--warmup-minutes N]
#                      [--users N] [--out FILE] [--mongo-backend memory|ferretdb]
#
#   --minutes         length of the steady run (default 10)
#   --rate            operations per second of the steady run; without it the highest rate
#                     of the same mix is measured first (20 s unscheduled after a 5 s
#                     warm-up) and the run takes --share of it
#   --share           fraction of the measured highest rate (default 0.8)
#   --warmup-minutes  memory growth is counted from this point of the run (default 2, at
#                     most a quarter of the run)
#   --users           users, one per load worker (default 32)
#   --out             where the JSON report goes (default .run/soak/report.json)
#   --mongo-backend   the database server: memory (the wire-protocol test server, default) or
#                     ferretdb (PostgreSQL with real indexes behind FerretDB)
#
# Starts and stops its own private stack (Kafka, the chosen database server, the
# stand-in peers, the service). Needs customer-service, sandbox-peers and soak-load of build/
# (or $BUILD_DIR). The machine's other work makes every figure noisy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
# shellcheck source=../scripts/local-service.sh
source tools/scripts/local-service.sh

usage() { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; }

build_dir=${BUILD_DIR:-build}
minutes=10
rate=""
share=0.8
warmup_minutes=2
retention_ms=3600000
users=32
backend=memory
out="$root/.run/soak/report.json"
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --minutes|--rate|--share|--warmup-minutes|--users|--out|--mongo-backend)
      [[ $# -ge 2 ]] || { echo "soak: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --minutes) minutes=$2 ;;
        --rate) rate=$2 ;;
        --share) share=$2 ;;
        --warmup-minutes) warmup_minutes=$2 ;;
        --users) users=$2 ;;
        --out) out=$2 ;;
        --mongo-backend) backend=$2 ;;
      esac
      shift 2 ;;
    *) echo "soak: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
service_binary="$root/$build_dir/customer-service"
peers_binary="$root/$build_dir/tools/sandbox-peers/sandbox-peers"
load_binary="$root/$build_dir/tools/soak/soak-load"
for program in "$service_binary" "$peers_binary" "$load_binary"; do
  [[ -x "$program" ]] || { echo "soak: $program is missing; build it first" >&2; exit 1; }
done
seconds=$(python3 -c "print(int(float('$minutes') * 60))")
warmup_seconds=$(python3 -c "print(int(min(float('$warmup_minutes') * 60, $seconds / 4)))")

work=$(mktemp -d /tmp/soak.XXXXXX)
sampler_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [[ -n "$sampler_pid" ]]; then kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; fi
  stack_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM
stack_start "$work" "$backend"

# The seed: the users of the load and one tariff of one privilege, so a checkout costs 100.
python3 - "$users" >"$work/seed.json" <<'PY'
import json, sys
users = [{"_id": f"soak-user-{i:03}", "login": f"soak{i}", "email": f"soak{i}@example.com",
          "phoneNumber": "+70000000000", "isDeleted": False,
          "createdAt": "2024-01-01T00:00:00Z", "updatedAt": "2024-01-01T00:00:00Z"}
         for i in range(int(sys.argv[1]))]
tariff = {"_id": "soak-tariff", "name": "soak tariff", "price": 0, "isCustom": False,
          "privileges": [{"_id": "p-soak", "name": "soak", "privilegeId": "soak",
                          "serviceKey": "svc-soak", "description": "soak", "amount": 1,
                          "type": "count", "value": "1", "price": 100}],
          "isDeleted": False, "createdAt": "2024-01-10T00:00:00Z",
          "updatedAt": "2024-01-10T00:00:00Z"}
print(json.dumps({"auth": {"users": users}, "verification": {"verifications": []},
                  "catalogue": {"tariffs": [tariff]}, "currency": {"rates": {"RUB": 1}},
                  "discount": {"rules": []},
                  "payment": {"linkBase": "https://pay.sandbox.local/pay/"}}))
PY

start_peers "$peers_binary" "$work/seed.json" auth verification catalogue currency discount \
  payment

pick_service_ports
http_port=$service_http_port
grpc_port=$service_grpc_port
admin_port=$service_admin_port
db="soak_$RANDOM"
# Credited payment ids are kept the shortest time the service allows (an hour) instead of a
# day; a run shorter than that sees the credited list grow with every credit.
start_service "$service_binary" "$work/service.log" "$db" soak_tariffs soak \
  GRPC_DOMEN="127.0.0.1:$grpc_port" CREDITED_PAYMENTS_RETENTION_MS="$retention_ms"

: >"$work/tokens"
for i in $(seq 0 $((users - 1))); do
  user=$(printf 'soak-user-%03d' "$i")
  token=$(JWT_ISSUER=soak JWT_AUDIENCE=soak tools/mint-token/mint-token --id "$user" \
    --key "$work/jwt/private.pem" --ttl 86400)
  curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$http_port/account"
  echo "$user $token" >>"$work/tokens"
done

load() {  # load SECONDS RATE RUN [CHECK_BOOKS]
  "$load_binary" --service "127.0.0.1:$http_port" --grpc "127.0.0.1:$grpc_port" \
    --tokens "$work/tokens" --tariff soak-tariff --mongo "$DEVSTACK_MONGO_HOST:$DEVSTACK_MONGO_PORT" \
    --db "$db" --workers "$users" --seconds "$1" --rate "$2" --run "$3" --check-books "${4:-0}"
}

if [[ -z "$rate" ]]; then
  echo "measuring the highest rate of the mix (25 s)" >&2
  load 5 0 warm >/dev/null
  load 20 0 max >"$work/max.json"
  highest=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["operations_per_second"])' "$work/max.json")
  rate=$(python3 -c "print(round($highest * $share, 1))")
  echo "highest: $highest operations/s; steady run at $rate" >&2
else
  echo '{}' >"$work/max.json"
fi

metrics() { curl -fsS "http://127.0.0.1:$admin_port/metrics" 2>/dev/null || true; }
metrics >"$work/metrics-before.txt"

# Every 10 s: seconds since the run began, the service's resident memory in kB, then the CPU
# clock ticks (user + system) spent so far by the service and by the database server, and by
# PostgreSQL when the server keeps its documents there (the postmaster with the children it
# reaped, and every backend alive), so the report can tell whose cost per operation grows
# when the rate falls.
mongo_pid=$(cat "$work/stack/mongo.pid" 2>/dev/null || echo "")
pg_pid=$(cat "$work/stack/mongo-pg.pid" 2>/dev/null || echo "")
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
pg_ticks() {
  local total child
  total=$(awk '{ sub(/.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pg_pid/stat" 2>/dev/null || echo 0)
  for child in $(pgrep -P "$pg_pid" || true); do total=$((total + $(cpu_ticks "$child"))); done
  echo "$total"
}
(
  began=$(date +%s)
  while kill -0 "$service_pid" 2>/dev/null; do
    echo "$(($(date +%s) - began)) $(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status")" \
      "$(cpu_ticks "$service_pid")" "$( [[ -n "$mongo_pid" ]] && cpu_ticks "$mongo_pid" || echo 0)" \
      "$( [[ -n "$pg_pid" ]] && pg_ticks || echo 0)"
    sleep 10
  done
) >"$work/rss.txt" &
sampler_pid=$!

echo "steady run: $seconds s at $rate operations/s" >&2
load "$seconds" "$rate" "soak$RANDOM" 1 >"$work/run.json"
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
metrics >"$work/metrics-after.txt"

kill -TERM "$service_pid"
stop_status=0
wait "$service_pid" || stop_status=$?
service_pid=""

mkdir -p "$(dirname "$out")"
# The service's log goes beside the report: a failed run is explained by it.
cp "$work/service.log" "${out%.json}.service.log"
python3 "$root/tools/soak/report.py" --run "$work/run.json" --max "$work/max.json" \
  --rss "$work/rss.txt" --warmup-seconds "$warmup_seconds" \
  --metrics-before "$work/metrics-before.txt" --metrics-after "$work/metrics-after.txt" \
  --stop-status "$stop_status" --api "$root/api/openapi.json" --backend "$backend" >"$out" || report_status=$?
cat "$out"
echo "report in $out" >&2
exit "${report_status:-0}"
