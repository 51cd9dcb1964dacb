# Sourced by the bench and soak scripts: a private stack (Kafka, the MongoDB wire-protocol
# server, the stand-in peers) and the service on loopback ports, with one cleanup for all.
# Run from the repository root; the caller keeps `set -euo pipefail`.
#
#   stack_start WORK [BACKEND]       devstack under WORK/stack (its env is sourced), RS256
#                                    keys in WORK/jwt; BACKEND is the database server's
#                                    (memory by default, or ferretdb for the real-index one)
#   start_peers BINARY SEED PEER...  sandbox-peers with the named peers on free ports
#   peer_url PEER                    the URL a started peer listens on (empty when not started)
#   free_port                        a free loopback port
#   pick_service_ports               sets service_http_port, service_grpc_port, service_admin_port
#   start_service BINARY LOG DB TOPIC ISSUER [VAR=value...]
#                                    the service on the picked ports, sets service_pid, returns
#                                    once it waits for a termination signal; peers not started
#                                    get an address nothing answers on; VAR=value adds or
#                                    overrides settings
#   stack_cleanup                    stops what was started and removes WORK
#
# The processes are children of the sourcing shell (no command substitution around the
# start functions), so cleanup can kill and wait for them.

stack_work=""
peers_pid=""
service_pid=""
service_http_port=""
service_grpc_port=""
service_admin_port=""

stack_start() {
  stack_work=$1
  tools/devstack/start.sh --state-dir "$stack_work/stack" --mongo-backend "${2:-memory}" >/dev/null
  # shellcheck disable=SC1091
  source "$stack_work/stack/env"
  tools/mint-token/gen-keys "$stack_work/jwt" >/dev/null
}

start_peers() {
  local binary=$1 seed=$2 peer args=()
  shift 2
  for peer in "$@"; do args+=("--$peer-port" 0); done
  "$binary" --seed "$seed" --host 127.0.0.1 "${args[@]}" >"$stack_work/peers.log" 2>&1 &
  peers_pid=$!
  for _ in $(seq 1 100); do grep -q '^ready' "$stack_work/peers.log" && break; sleep 0.1; done
  grep -q '^ready' "$stack_work/peers.log" || { echo "sandbox-peers did not start" >&2; exit 1; }
}

peer_url() {
  awk -v p="$1" '$1 == "listening" && $2 == p { print $3 }' "$stack_work/peers.log"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

pick_service_ports() {
  service_http_port=$(free_port)
  service_grpc_port=$(free_port)
  service_admin_port=$(free_port)
}

# A peer's URL, or the discard port when the peer was not started: the scenario never
# reaches it, and a call that did would fail rather than hang.
peer_or_nothing() {
  local url
  url=$(peer_url "$1")
  echo "${url:-$2}"
}

start_service() {
  local binary=$1 log=$2 db=$3 topic=$4 issuer=$5
  shift 5
  env -i PATH=/usr/bin:/bin HTTP_HOST=127.0.0.1 HTTP_PORT="$service_http_port" \
    GRPC_HOST=127.0.0.1 GRPC_PORT="$service_grpc_port" \
    ADMIN_HOST=127.0.0.1 ADMIN_PORT="$service_admin_port" \
    AUTH_MICROSERVICE_USER_URL="$(peer_url auth)" \
    VERIFICATION_MICROSERVICE_USER_URL="$(peer_url verification)" \
    VELTRIN_MICROSERVICE_TARIFF_URL="$(peer_or_nothing catalogue http://127.0.0.1:9/tariff)" \
    CURRENCY_MICROSERVICE_TRANSLATE_URL="$(peer_or_nothing currency http://127.0.0.1:9/change)" \
    TEMPLATEGEN_MICROSERVICE_URL=http://127.0.0.1:9/generate \
    DISCOUNT_MICROSERVICE_GRPC_HOST="$(peer_or_nothing discount 127.0.0.1:9)" \
    PAYMENT_MICROSERVICE_GRPC_HOST="$(peer_or_nothing payment 127.0.0.1:9)" \
    JWT_PUBLIC_KEY="$(cat "$stack_work/jwt/public.pem")" JWT_ISSUER="$issuer" \
    JWT_AUDIENCE="$issuer" \
    KAFKA_BROKERS="$DEVSTACK_KAFKA_BROKERS" KAFKA_TOPIC_TARIFF="$topic" \
    MONGO_HOST="$DEVSTACK_MONGO_HOST" MONGO_PORT="$DEVSTACK_MONGO_PORT" MONGO_USER= \
    MONGO_PASSWORD= MONGO_AUTH=admin MONGO_DB_NAME="$db" "$@" \
    "$binary" >"$log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 300); do
    grep -qs 'waiting for a termination signal' "$log" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'waiting for a termination signal' "$log" ||
    { echo "the service did not start:" >&2; tail -20 "$log" >&2; exit 1; }
}

stack_cleanup() {
  trap - EXIT INT TERM
  if [[ -n "$service_pid" ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [[ -n "$peers_pid" ]]; then kill "$peers_pid" 2>/dev/null || true; wait "$peers_pid" 2>/dev/null || true; fi
  if [[ -n "$stack_work" ]]; then
    tools/devstack/stop.sh --state-dir "$stack_work/stack" >/dev/null 2>&1 || true
    rm -rf "$stack_work"
  fi
}
