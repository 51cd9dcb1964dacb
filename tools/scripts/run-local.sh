#!/usr/bin/env bash
# Runs the service in the foreground against a local stack: Kafka, a MongoDB wire-protocol
# server (data kept under .run/), the stand-in peers and a local token key pair. Ctrl-C stops
# the service gracefully, then everything this script started.
#
# MONGO_BACKEND chooses the database: h2 (default; the wire-protocol test server, data in a
# file) or ferretdb (PostgreSQL + DocumentDB behind FerretDB, with real indexes; built once per
# machine by tools/devstack/realdb-install.sh, which takes a few minutes the first time).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build_dir=${BUILD_DIR:-build}
mongo_backend=${MONGO_BACKEND:-h2}
case "$mongo_backend" in
  h2 | ferretdb) ;;
  *) echo "run-local: MONGO_BACKEND must be h2 or ferretdb, not \"$mongo_backend\"" >&2; exit 2 ;;
esac
tools/scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j2 --target customer-service sandbox-peers

run_dir="$root/.run"
state_dir="$run_dir/stack"
mkdir -p "$run_dir"
peers_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$peers_pid" ]; then kill "$peers_pid" 2>/dev/null || true; wait "$peers_pid" 2>/dev/null || true; fi
  "$root/tools/devstack/stop.sh" --state-dir "$state_dir" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tools/devstack/start.sh --state-dir "$state_dir" --mongo-backend "$mongo_backend"
# shellcheck disable=SC1091
source "$state_dir/env"

tools/mint-token/gen-keys "$run_dir/jwt"

# The stand-in peers run in their own session so Ctrl-C reaches only the service; this script
# stops them once the service has shut down.
peers_log="$run_dir/sandbox-peers.log"
setsid "$build_dir/tools/sandbox-peers/sandbox-peers" --seed tools/sandbox-peers/seed.json \
  --host 127.0.0.1 --auth-port 0 --verification-port 0 --catalogue-port 0 --currency-port 0 \
  --discount-port 0 --payment-port 0 --control-port 0 --templategen-port 0 >"$peers_log" 2>&1 &
peers_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready' "$peers_log" && break
  kill -0 "$peers_pid" 2>/dev/null || { cat "$peers_log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready' "$peers_log" || { echo "sandbox-peers did not start" >&2; cat "$peers_log" >&2; exit 1; }
peer_url() { awk -v p="$1" '$1 == "listening" && $2 == p { print $3 }' "$peers_log"; }

export HTTP_HOST=${HTTP_HOST:-127.0.0.1}
export HTTP_PORT=${HTTP_PORT:-8080}
export GRPC_HOST=${GRPC_HOST:-127.0.0.1}
export GRPC_PORT=${GRPC_PORT:-8081}
export ADMIN_HOST=${ADMIN_HOST:-127.0.0.1}
export ADMIN_PORT=${ADMIN_PORT-9090}
# The payment gateway stand-in reports payments back here.
export GRPC_DOMEN=${GRPC_DOMEN:-http://$GRPC_HOST:$GRPC_PORT}
export AUTH_MICROSERVICE_USER_URL=${AUTH_MICROSERVICE_USER_URL:-$(peer_url auth)}
export VERIFICATION_MICROSERVICE_USER_URL=${VERIFICATION_MICROSERVICE_USER_URL:-$(peer_url verification)}
export VELTRIN_MICROSERVICE_TARIFF_URL=${VELTRIN_MICROSERVICE_TARIFF_URL:-$(peer_url catalogue)}
export CURRENCY_MICROSERVICE_TRANSLATE_URL=${CURRENCY_MICROSERVICE_TRANSLATE_URL:-$(peer_url currency)}
export DISCOUNT_MICROSERVICE_GRPC_HOST=${DISCOUNT_MICROSERVICE_GRPC_HOST:-$(peer_url discount)}
export PAYMENT_MICROSERVICE_GRPC_HOST=${PAYMENT_MICROSERVICE_GRPC_HOST:-$(peer_url payment)}
export TEMPLATEGEN_MICROSERVICE_URL=${TEMPLATEGEN_MICROSERVICE_URL:-$(peer_url templategen)}
export JWT_PUBLIC_KEY
JWT_PUBLIC_KEY=$(cat "$run_dir/jwt/public.pem")
export JWT_ISSUER=${JWT_ISSUER:-local-issuer}
export JWT_AUDIENCE=${JWT_AUDIENCE:-local-audience}
export KAFKA_BROKERS=$DEVSTACK_KAFKA_BROKERS
export KAFKA_TOPIC_TARIFF=${KAFKA_TOPIC_TARIFF:-tariffs}
export MONGO_HOST=$DEVSTACK_MONGO_HOST
export MONGO_PORT=$DEVSTACK_MONGO_PORT
export MONGO_USER="" MONGO_PASSWORD="" MONGO_AUTH=admin
export MONGO_DB_NAME=${MONGO_DB_NAME:-customer}

cat <<INFO
REST on http://$HTTP_HOST:$HTTP_PORT, gRPC on $GRPC_HOST:$GRPC_PORT
Probes and metrics on http://$ADMIN_HOST:$ADMIN_PORT/healthz, /readyz and /metrics (unless ADMIN_PORT is empty)
A token for a seeded user:
  JWT_ISSUER=$JWT_ISSUER JWT_AUDIENCE=$JWT_AUDIENCE tools/mint-token/mint-token --id 6560f1a2b3c4d5e6f7a8b901 --key $run_dir/jwt/private.pem
Stand-in peers (what each received: GET <control>/received/<peer>; report the latest
payment back: POST <control>/payment/report?outcome=success|failure):
$(grep '^listening' "$peers_log")
Documents the stand-in generator received: curl $(peer_url templategen)/documents
Ctrl-C stops everything.
INFO

# The service reads the report template "./report.docx" from its working directory, .run/; the
# generator only forwards its bytes, so any small file does for a local stack.
[ -f "$run_dir/report.docx" ] ||
  printf 'Accounting document template of the local stack.\n' >"$run_dir/report.docx"
# The service loads an optional ".env.test" from its working directory and says so when there is
# none; a local run keeps one there for the developer's own settings.
[ -f "$run_dir/.env.test" ] ||
  printf '# Settings of the local run, KEY=VALUE per line; exported variables win.\n' >"$run_dir/.env.test"
binary="$(cd "$build_dir" && pwd)/customer-service"

# Ctrl-C from here on is the way to stop: the service shuts down gracefully on it, and the
# command ends with a plain message and status 0 instead of looking like a failure.
interrupted=0
trap 'interrupted=1' INT TERM
status=0
(cd "$run_dir" && exec "$binary") || status=$?
cleanup
if [ "$interrupted" = 1 ] && [ "$status" = 0 ]; then
  echo "Stopped: the service shut down gracefully and the local stack is stopped."
  exit 0
fi
exit "$status"
