#!/usr/bin/env bash
# Latency of POST /cart/pay with three tariffs in the cart, beside the sum of the checkout's
# peer round trips (three catalogue lookups, one discount request) measured alone against the
# same stand-ins, and the ratio of the two medians.
#
#   tools/bench/checkout.sh [--iterations N] [--out FILE]
#
#   --iterations  checkouts measured, and as many peer-only passes (default 200; 10 more
#                 of each warm up first)
#   --out         where the JSON result goes (default .run/bench/checkout.json)
#
# Starts and stops its own private stack (Kafka, the MongoDB wire-protocol server, the
# stand-in peers, the service). Needs customer-service, sandbox-peers and checkout-bench of
# build/ (or $BUILD_DIR). Figures from a shared machine are noisy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }

build_dir=${BUILD_DIR:-build}
iterations=200
out="$root/.run/bench/checkout.json"
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --iterations) iterations=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "checkout: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
service_binary="$root/$build_dir/customer-service"
peers_binary="$root/$build_dir/tools/sandbox-peers/sandbox-peers"
bench_binary="$root/$build_dir/tools/bench/checkout/checkout-bench"
for program in "$service_binary" "$peers_binary" "$bench_binary"; do
  [[ -x "$program" ]] || { echo "checkout: $program is missing; build it first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/bench-checkout.XXXXXX)
state_dir="$work/stack"
peers_pid=""
service_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [[ -n "$service_pid" ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [[ -n "$peers_pid" ]]; then kill "$peers_pid" 2>/dev/null || true; wait "$peers_pid" 2>/dev/null || true; fi
  tools/devstack/stop.sh --state-dir "$state_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tools/devstack/start.sh --state-dir "$state_dir" --mongo-backend memory >/dev/null
# shellcheck disable=SC1091
source "$state_dir/env"
tools/mint-token/gen-keys "$work/jwt" >/dev/null

"$peers_binary" --seed tools/bench/checkout-seed.json --host 127.0.0.1 --auth-port 0 \
  --verification-port 0 --catalogue-port 0 --currency-port 0 --discount-port 0 \
  --payment-port 0 >"$work/peers.log" 2>&1 &
peers_pid=$!
for _ in $(seq 1 100); do grep -q '^ready' "$work/peers.log" && break; sleep 0.1; done
grep -q '^ready' "$work/peers.log" || { echo "sandbox-peers did not start" >&2; exit 1; }
peer_url() { awk -v p="$1" '$1 == "listening" && $2 == p { print $3 }' "$work/peers.log"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

user_id=6560f1a2b3c4d5e6f7a8b901
token=$(JWT_ISSUER=bench JWT_AUDIENCE=bench tools/mint-token/mint-token --id "$user_id" \
  --key "$work/jwt/private.pem" --ttl 86400)
port=$(free_port)
db="bench_checkout_$RANDOM"
env -i PATH=/usr/bin:/bin HTTP_HOST=127.0.0.1 HTTP_PORT="$port" GRPC_HOST=127.0.0.1 \
  GRPC_PORT="$(free_port)" ADMIN_PORT="$(free_port)" \
  AUTH_MICROSERVICE_USER_URL="$(peer_url auth)" \
  VERIFICATION_MICROSERVICE_USER_URL="$(peer_url verification)" \
  VELTRIN_MICROSERVICE_TARIFF_URL="$(peer_url catalogue)" \
  CURRENCY_MICROSERVICE_TRANSLATE_URL="$(peer_url currency)" \
  TEMPLATEGEN_MICROSERVICE_URL=http://127.0.0.1:9/generate \
  DISCOUNT_MICROSERVICE_GRPC_HOST="$(peer_url discount)" \
  PAYMENT_MICROSERVICE_GRPC_HOST="$(peer_url payment)" \
  JWT_PUBLIC_KEY="$(cat "$work/jwt/public.pem")" JWT_ISSUER=bench JWT_AUDIENCE=bench \
  KAFKA_BROKERS="$DEVSTACK_KAFKA_BROKERS" KAFKA_TOPIC_TARIFF="bench_checkout" \
  MONGO_HOST="$DEVSTACK_MONGO_HOST" MONGO_PORT="$DEVSTACK_MONGO_PORT" MONGO_USER= \
  MONGO_PASSWORD= MONGO_AUTH=admin MONGO_DB_NAME="$db" \
  "$service_binary" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 300); do
  grep -qs 'waiting for a termination signal' "$work/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'waiting for a termination signal' "$work/service.log" ||
  { echo "the service did not start:" >&2; tail -20 "$work/service.log" >&2; exit 1; }

curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$port/account"
mkdir -p "$(dirname "$out")"
"$bench_binary" --service "127.0.0.1:$port" --token "$token" --user "$user_id" \
  --mongo "$DEVSTACK_MONGO_HOST:$DEVSTACK_MONGO_PORT" --db "$db" \
  --catalogue "$(peer_url catalogue)" --discount "$(peer_url discount)" \
  --tariffs 6560f1a2b3c4d5e6f7a8d001,6560f1a2b3c4d5e6f7a8d002,6560f1a2b3c4d5e6f7a8d0b3 \
  --iterations "$iterations" | tee "$out"
echo "results in $out"
