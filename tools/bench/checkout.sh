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
# shellcheck source=../scripts/local-service.sh
source tools/scripts/local-service.sh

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
trap stack_cleanup EXIT
trap 'exit 130' INT TERM
stack_start "$work"
start_peers "$peers_binary" tools/bench/checkout-seed.json auth verification catalogue currency \
  discount payment

user_id=6560f1a2b3c4d5e6f7a8b901
token=$(JWT_ISSUER=bench JWT_AUDIENCE=bench tools/mint-token/mint-token --id "$user_id" \
  --key "$work/jwt/private.pem" --ttl 86400)
pick_service_ports
port=$service_http_port
db="bench_checkout_$RANDOM"
start_service "$service_binary" "$work/service.log" "$db" bench_checkout bench

curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$port/account"
mkdir -p "$(dirname "$out")"
"$bench_binary" --service "127.0.0.1:$port" --token "$token" --user "$user_id" \
  --mongo "$DEVSTACK_MONGO_HOST:$DEVSTACK_MONGO_PORT" --db "$db" \
  --catalogue "$(peer_url catalogue)" --discount "$(peer_url discount)" \
  --tariffs 6560f1a2b3c4d5e6f7a8d001,6560f1a2b3c4d5e6f7a8d002,6560f1a2b3c4d5e6f7a8d0b3 \
  --iterations "$iterations" | tee "$out"
echo "results in $out"
